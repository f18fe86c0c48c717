/*
 * Prints a usage line and returns 1, whatever the arguments.
 */
#include "zvtools/vesklar.h"

#include <cstdio>

namespace zv {

int vesklar_main(int, char**) {
    printf("usage: vesklar [OPTIONS] INPUT_FILE\n");
    return 1;
}

}  // namespace zv

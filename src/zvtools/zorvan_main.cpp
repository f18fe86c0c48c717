/*
 * Prints a usage line to stdout and returns 1, reading no arguments.
 */
#include "zvtools/zorvan_main.h"

#include <cstdio>

namespace zv {

int zorvan_main(int, char**) {
    printf("usage: zorvan [options] [[infile options] -i infile]... {[outfile options] outfile}...\n");
    return 1;
}

}  // namespace zv

// Writes the test fixtures into a folder: zv_fixtures <folder>.
#include <cstdio>

#include "support/fixtures.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: zv_fixtures <folder>\n");
        return 2;
    }
    return zvtest::write_all_fixtures(argv[1]) < 0 ? 1 : 0;
}

// Writes the test fixtures into a folder: zv_fixtures <folder> [<long-packets>].
// The IAMF files come with the default set; with a packet count it also
// writes long_<count>.nut there.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fixtures.h"
#include "support/fixtures_gen.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: zv_fixtures <folder> [<long-packets>]\n");
        return 2;
    }
    const std::string dir = argv[1];
    long long packets = 0;
    if (argc == 3) {
        char* end = nullptr;
        packets = strtoll(argv[2], &end, 10);
        if (!*argv[2] || *end || packets <= 0) {
            fprintf(stderr, "zv_fixtures: invalid packet count '%s'\n", argv[2]);
            return 2;
        }
    }
    int ret = zvtest::write_all_fixtures(dir);
    if (ret >= 0)
        ret = zvtest::write_iamf_fixtures(dir);
    if (ret >= 0 && packets > 0)
        ret = zvtest::gen::write_long_nut(dir + "/long_" + std::to_string(packets) + ".nut", packets);
    if (ret < 0) {
        fprintf(stderr, "zv_fixtures: %s\n", zv::err_str(ret).c_str());
        return 1;
    }
    return 0;
}

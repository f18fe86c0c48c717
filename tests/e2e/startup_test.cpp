#include <gtest/gtest.h>

#include "support/run_program.h"

using zvtest::run_vesklar;
using zvtest::run_zorvan;

TEST(Startup, BothProgramsRun) {
    auto z = run_zorvan({});
    EXPECT_EQ(z.exit_code, 1);
    auto v = run_vesklar({});
    EXPECT_EQ(v.exit_code, 1);
}

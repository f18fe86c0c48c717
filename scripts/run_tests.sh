#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the plain build, then the
# thread-sanitizer build for the threaded units and an address/undefined
# sanitizer build of the whole suite. ZV_SANITIZERS=0 skips the latter two.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/build.sh" "$root/build" -DZV_WERROR=ON
echo "tests: plain build" >&2
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure --timeout 600

if [ "${ZV_SANITIZERS:-1}" = 1 ]; then
    "$root/scripts/build.sh" "$root/build-tsan" -DZV_SANITIZE=thread -DZV_BUILD_BENCH=OFF
    echo "tests: thread sanitizer (threaded units)" >&2
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        ctest --test-dir "$root/build-tsan" -j "$jobs" -L '^threaded$' --output-on-failure --timeout 900
    "$root/scripts/build.sh" "$root/build-asan" -DZV_SANITIZE=address,undefined -DZV_BUILD_BENCH=OFF
    echo "tests: address and undefined sanitizers" >&2
    ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
        ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure --timeout 900
fi
echo "tests: all passed" >&2

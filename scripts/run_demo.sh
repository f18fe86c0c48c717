#!/usr/bin/env bash
# The main job: builds both programs and runs them on an embedded default.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build" -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF
"$root/build/zorvan" -h || true
"$root/build/vesklar" -h || true

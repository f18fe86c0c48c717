#!/usr/bin/env bash
# Configures and builds into a folder: build.sh <build-dir> [cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
prefix=$("$root/scripts/bootstrap.sh")
media=()
[ "$prefix" = system ] || media=(-DZV_MEDIA_PREFIX="$prefix")
echo "build: configuring $dir" >&2
cmake -S "$root" -B "$dir" "${media[@]}" "$@" >/dev/null
echo "build: compiling $dir" >&2
cmake --build "$dir" -j "$(nproc)" 2>&1 | grep -E 'warning|error|Error' || true
cmake --build "$dir" -j "$(nproc)" >/dev/null

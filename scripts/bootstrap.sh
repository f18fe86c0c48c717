#!/usr/bin/env bash
# Installs the build tools this project needs on a Debian machine (only what
# is missing), then provides the media libraries (scripts/setup_deps.sh).
# Prints the media prefix ("system" or a folder) on its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

say() { echo "bootstrap: $*" >&2; }

need=()
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v make >/dev/null || need+=(make)
[ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -e /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -e /usr/share/keyrings/debian-archive-keyring.gpg ] || need+=(debian-archive-keyring)
command -v python3 >/dev/null || need+=(python3)
python3 -c 'import xml.dom.minidom, json' 2>/dev/null || need+=(python3)

if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        say "missing packages: ${need[*]}; install them (as root: apt-get install --no-install-recommends ${need[*]})"
        exit 1
    fi
    say "installing ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -qq update
    apt-get -qq install -y --no-install-recommends "${need[@]}" >/dev/null
fi

"$root/scripts/setup_deps.sh" | tail -n 1

#!/usr/bin/env bash
# Installs the build tools this project needs on a Debian machine (only what
# is missing), then provides the media libraries (scripts/setup_deps.sh) and
# software device drivers for the tests (scripts/setup_sw_devices.sh).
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
# Independent readers of our outputs for the end-to-end tests, and the
# validators and renderers of the shipped schemas, manual pages and
# completion scripts.
command -v mkvmerge >/dev/null || need+=(mkvtoolnix)
command -v mediainfo >/dev/null || need+=(mediainfo)
command -v xmllint >/dev/null || need+=(libxml2-utils)
/usr/bin/python3 -c 'import jsonschema' 2>/dev/null || need+=(python3-jsonschema)
command -v groff >/dev/null || need+=(groff-base)
command -v man >/dev/null || need+=(man-db)
[ -e /usr/share/bash-completion/bash_completion ] || need+=(bash-completion)

if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        say "missing packages: ${need[*]}; install them (as root: apt-get install --no-install-recommends ${need[*]})"
        exit 1
    fi
    say "installing ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -qq update
    # mkvtoolnix comes from the security archive, whose libpcre2-16-0 would
    # pull an upgrade of the system's libpcre2-8-0; the release's own build
    # of libpcre2-16-0 satisfies it without touching installed packages.
    pins=()
    case " ${need[*]} " in *" mkvtoolnix "*)
        installed=$(dpkg-query -W -f='${Version}' libpcre2-8-0 2>/dev/null || true)
        [ -n "$installed" ] && pins+=("libpcre2-16-0=$installed")
    esac
    apt-get -qq install -y --no-install-recommends "${need[@]}" "${pins[@]}" >/dev/null
fi

prefix=$("$root/scripts/setup_deps.sh" | tail -n 1)
# Software Vulkan and OpenCL drivers for the hardware-device tests
# (ZV_SW_DEVICES=0 skips them). Without them those tests skip, so CI, which
# must run them, stops here when they cannot be provided.
if [ "$prefix" != system ] && [ "${ZV_SW_DEVICES:-1}" = 1 ]; then
    if ! "$root/scripts/setup_sw_devices.sh"; then
        [ "${CI:-}" = true ] && exit 1
        say "software device drivers not provided; the hardware-device tests will skip"
    fi
fi
echo "$prefix"

#!/usr/bin/env bash
# Provides the 7.1-series media libraries (libavformat 61, libavcodec 61,
# libavfilter 10, libavutil 59, libswresample 5, libswscale 8).
#
# If pkg-config already finds them on the system, nothing is done.  Otherwise
# a private copy is assembled under .deps/ from Debian 13 packages, without
# touching the system: apt-get runs with its own sources, state, cache and an
# empty dpkg status so that the whole closure (including Debian 13's C library
# and loader) is downloaded, and every package is unpacked with dpkg-deb -x.
#
# Prints "system" or the private prefix on its last line of output.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps=${ZV_DEPS_DIR:-$root/.deps}
prefix=$deps/root
stamp=$prefix/.complete

say() { echo "setup_deps: $*" >&2; }

if [ "${ZV_FORCE_PRIVATE_DEPS:-0}" != 1 ] &&
   pkg-config --atleast-version=61 libavformat 2>/dev/null &&
   pkg-config --max-version=61.99 libavformat 2>/dev/null &&
   pkg-config --atleast-version=61 libavcodec --max-version=61.99 2>/dev/null &&
   pkg-config --atleast-version=10 libavfilter --max-version=10.99 2>/dev/null &&
   pkg-config --atleast-version=59 libavutil --max-version=59.99 2>/dev/null &&
   pkg-config --atleast-version=5 libswresample --max-version=5.99 2>/dev/null &&
   pkg-config --atleast-version=8 libswscale --max-version=8.99 2>/dev/null; then
    say "the system's pkg-config finds the 7.1 libraries; using them"
    echo system
    exit 0
fi

if [ -f "$stamp" ]; then
    say "private media libraries already present in $prefix"
    echo "$prefix"
    exit 0
fi

command -v apt-get >/dev/null || { say "apt-get is needed to fetch the libraries"; exit 1; }
command -v dpkg-deb >/dev/null || { say "dpkg-deb is needed to unpack the libraries"; exit 1; }

apt_dir=$deps/apt
# shellcheck source=scripts/private_apt.sh
. "$root/scripts/private_apt.sh"
private_apt_init "$apt_dir"

say "reading Debian 13 package lists"
apt-get "${private_apt[@]}" -qq update
say "downloading $private_media_pkgs and their closure"
apt-get "${private_apt[@]}" -qq -y --no-install-recommends --download-only install $private_media_pkgs >/dev/null

rm -rf "$prefix"
mkdir -p "$prefix"
n=0
for deb in "$apt_dir"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$prefix"
    n=$((n + 1))
done
say "unpacked $n packages into $prefix"

# The loader is named through /lib64 in the packages; make sure the path the
# programs are linked with exists even on merged-/usr layouts.
if [ ! -e "$prefix/usr/lib64/ld-linux-x86-64.so.2" ]; then
    mkdir -p "$prefix/usr/lib64"
    ln -sf ../lib/x86_64-linux-gnu/ld-linux-x86-64.so.2 "$prefix/usr/lib64/ld-linux-x86-64.so.2"
fi
touch "$stamp"
echo "$prefix"

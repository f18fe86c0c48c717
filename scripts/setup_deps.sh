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
pkgs="libavcodec-dev libavformat-dev libavfilter-dev libavutil-dev libswresample-dev libswscale-dev"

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
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,etc/apt.conf.d,etc/preferences.d,etc/trusted.gpg.d,state}
: > "$apt_dir/state/status"
cat > "$apt_dir/etc/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security trixie-security main
SRC

apt_opts=(
    -o "Dir::Etc=$apt_dir/etc"
    -o "Dir::Etc::sourcelist=$apt_dir/etc/sources.list"
    -o "Dir::Etc::sourceparts=-"
    -o "Dir::Etc::parts=$apt_dir/etc/apt.conf.d"
    -o "Dir::Etc::preferencesparts=$apt_dir/etc/preferences.d"
    -o "Dir::State=$apt_dir/state"
    -o "Dir::State::lists=$apt_dir/lists"
    -o "Dir::State::status=$apt_dir/state/status"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::Cache::archives=$apt_dir/cache/archives"
    -o "APT::Architecture=amd64"
    -o "APT::Architectures::=amd64"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
)

say "reading Debian 13 package lists"
apt-get "${apt_opts[@]}" -qq update
say "downloading $pkgs and their closure"
apt-get "${apt_opts[@]}" -qq -y --no-install-recommends --download-only install $pkgs >/dev/null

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

#!/usr/bin/env bash
# Adds software implementations of two hardware-device APIs to the private
# copy of the media libraries: Vulkan through Mesa's lavapipe
# (mesa-vulkan-drivers) and OpenCL through pocl (pocl-opencl-icd). With them
# the libraries create real Vulkan and OpenCL devices on machines without a
# GPU, so the device code paths can be tested anywhere.
#
# The programs load the copy's own Vulkan and OpenCL loaders, so the drivers
# must come from the same Debian 13 closure; installing Debian 12's builds on
# the system would not reach those loaders (and would upgrade the system's
# Mesa packages). Like setup_deps.sh, this resolves the closure with the
# private apt state and unpacks with dpkg-deb -x, touching nothing outside
# .deps/. Packages that carry headers or pkg-config files (the C library's
# development files, pulled in for pocl's run-time kernel compiler) are left
# out: they would shadow the system's headers in the copy's include folder,
# and creating devices and moving frames compiles no kernels.
#
# The loaders find the drivers through the files written to
# <prefix>/etc/zv-sw-devices/ (vulkan/*.json for VK_DRIVER_FILES,
# OpenCL/vendors/ for OCL_ICD_VENDORS); the tests set those variables.
# Nothing is done when the build uses the system's libraries. Idempotent.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps=${ZV_DEPS_DIR:-$root/.deps}
prefix=$deps/root
stamp=$prefix/.sw-devices-complete
out=$prefix/etc/zv-sw-devices
pkgs="mesa-vulkan-drivers pocl-opencl-icd"

say() { echo "setup_sw_devices: $*" >&2; }

if [ ! -f "$prefix/.complete" ]; then
    say "no private media libraries in $prefix; nothing to add"
    exit 0
fi
if [ -f "$stamp" ]; then
    say "software Vulkan and OpenCL drivers already present"
    exit 0
fi

apt_dir=$deps/apt
# shellcheck source=scripts/private_apt.sh
. "$root/scripts/private_apt.sh"
private_apt_init "$apt_dir"

# The names of a closure, one "name version" a line (what apt would install
# on an empty system).
closure() {
    apt-get "${private_apt[@]}" -s -y --no-install-recommends install "$@" |
        sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1 \2/p' | LC_ALL=C sort
}

# The lists setup_deps.sh read are reused, so that the shared part of both
# closures resolves to the versions already unpacked; they are read anew
# only when that fails (say the archive has moved on).
fetch() {
    apt-get "${private_apt[@]}" -qq -y --no-install-recommends --download-only install $pkgs >/dev/null
}
if ! ls "$apt_dir"/lists/*Packages* >/dev/null 2>&1 || ! fetch; then
    say "reading Debian 13 package lists"
    apt-get "${private_apt[@]}" -qq update
    fetch
fi

# Only what the media libraries' closure does not have already.
extra=$(LC_ALL=C join -v 1 <(closure $pkgs) <(closure $private_media_pkgs) | awk '{print $1 "_" $2}')
[ -n "$extra" ] || { say "apt resolved nothing for $pkgs"; exit 1; }

n=0
left=0
for deb in "$apt_dir"/cache/archives/*.deb; do
    # name_version_arch.deb, with the epoch's colon escaped
    base=${deb##*/}
    version=${base#*_}
    version=${version%_*}
    grep -qxF "${base%%_*}_${version//%3a/:}" <<<"$extra" || continue
    if dpkg-deb -c "$deb" | grep -E ' \./usr/(include|lib/[^ ]*/pkgconfig|share/pkgconfig)/' >/dev/null; then
        left=$((left + 1))
        continue
    fi
    dpkg-deb -x "$deb" "$prefix"
    n=$((n + 1))
done
say "unpacked $n packages into $prefix (left out $left development packages)"

libdir=$prefix/usr/lib/x86_64-linux-gnu
lvp_json=$(ls "$prefix"/usr/share/vulkan/icd.d/lvp_icd*.json 2>/dev/null | head -n 1)
[ -n "$lvp_json" ] && [ -e "$libdir/libvulkan_lvp.so" ] || { say "lavapipe is missing from the unpacked packages"; exit 1; }
pocl_icd=$(ls "$prefix"/etc/OpenCL/vendors/pocl*.icd 2>/dev/null | head -n 1)
[ -n "$pocl_icd" ] || { say "pocl's ICD file is missing from the unpacked packages"; exit 1; }
pocl_lib=$(tr -d '[:space:]' < "$pocl_icd")
[ -e "$libdir/$pocl_lib" ] || { say "pocl's library $pocl_lib is missing"; exit 1; }

# The packaged files name the drivers by bare library name, which the
# loaders would look up on the system; these name the copies in the prefix.
rm -rf "$out"
mkdir -p "$out/vulkan" "$out/OpenCL/vendors"
sed "s#\"library_path\": *\"[^\"]*\"#\"library_path\": \"$libdir/libvulkan_lvp.so\"#" "$lvp_json" \
    > "$out/vulkan/lvp_icd.json"
echo "$libdir/$pocl_lib" > "$out/OpenCL/vendors/pocl.icd"
touch "$stamp"
say "Vulkan (lavapipe) and OpenCL (pocl) drivers ready in $out"

#!/bin/sh
# Builds the seed corpus of the transcoder's fuzzing driver:
# make_zorvan_seeds.sh <zv_fixtures program> <seed folder>
# Demux seeds are the generated fixtures themselves; command-line seeds are
# the lines of zorvan_cmdlines.txt, each followed by a small fixture as the
# file "in" (see zorvan_fuzz.cpp for the layout). Nothing binary is kept in
# the repository.
set -eu
if [ $# -ne 2 ]; then
    echo "usage: $0 <zv_fixtures program> <seed folder>" >&2
    exit 2
fi
gen=$1
seeds=$2
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$gen" "$work" 300
mkdir -p "$seeds"
for f in "$work"/*; do
    case "$f" in
    *.stamp | *.srt) continue ;;
    esac
    cp "$f" "$seeds/demux_$(basename "$f")"
done
n=0
grep -v '^#' "$here/zorvan_cmdlines.txt" | while IFS= read -r line; do
    [ -n "$line" ] || continue
    n=$((n + 1))
    for media in h264_aac.mp4 multi.mkv; do
        out="$seeds/cmdline_${n}_${media%%.*}"
        { printf 'ZVCL\n'; printf '%s\n' $line; printf '\n'; cat "$work/$media"; } > "$out"
    done
done
ls -l "$seeds" | tail -n +2 | wc -l

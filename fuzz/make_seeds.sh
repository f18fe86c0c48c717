#!/bin/sh
# Builds the seed corpus for the prober's fuzzing driver from the generated
# test fixtures (the default set and the IAMF files, whose stream groups and
# annotations reach the group printers): make_seeds.sh <zv_fixtures program>
# <seed folder>
# The fixtures are written by the libraries at run time; nothing binary is
# kept in the repository.
set -eu
if [ $# -ne 2 ]; then
    echo "usage: $0 <zv_fixtures program> <seed folder>" >&2
    exit 2
fi
gen=$1
seeds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 300 packets keep the NUT seed small while still spanning many packets.
"$gen" "$work" 300
mkdir -p "$seeds"
for f in "$work"/*; do
    case "$f" in
    *.stamp) continue ;;
    esac
    cp "$f" "$seeds/"
done
ls -l "$seeds"

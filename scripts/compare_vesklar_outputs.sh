#!/usr/bin/env bash
# Runs two vesklar binaries over the same inputs with every writer and a
# spread of options, and reports each case whose standard output, standard
# error or exit status differs. Used to show that a change to the prober's
# output path leaves every byte as it was.
#
#   compare_vesklar_outputs.sh OLD_VESKLAR NEW_VESKLAR FIXTURE_DIR
#
# FIXTURE_DIR holds the generated fixtures (zv_fixtures FIXTURE_DIR 100000
# writes them, long_100000.nut included). Addresses in log lines ("[h264 @
# 0x...]", also printed by -show_log) differ from run to run and are masked. Exit status 0 when every
# case matches, 1 otherwise.
set -euo pipefail
old=$1 new=$2 dir=$3
jobs=${JOBS:-8}

writers=(default compact csv flat ini json xml
         default=nw=1:nk=1 compact=nk=1:p=0 "compact=e=csv:s=;" flat=h=0:s=_ ini=h=0 json=c=1 xml=q=1 xml=x=1)
small=(h264_aac.mp4 rotated.mp4 multi.mkv tags.wav two_programs.ts tiny.y4m subs.srt cover.m4a damaged.mp4)
sets=(
  "-show_format -show_streams -show_programs -show_chapters -show_stream_groups"
  "-show_packets -show_frames -show_log 32"
  "-show_packets -show_data -show_data_hash md5"
  "-unit -prefix -byte_binary_prefix -sexagesimal -show_format -show_streams -show_frames"
  "-count_frames -count_packets -show_streams -show_entries stream=index,nb_read_frames,nb_read_packets"
  "-show_entries packet=pts_time,dts_time,flags:frame=pkt_dts_time,best_effort_timestamp_time:stream_tags"
  "-show_optional_fields always -show_packets -read_intervals %+0.5"
  "-show_error -show_format"
)

cases=$(mktemp)
trap 'rm -f "$cases" "$cases".*' EXIT
for w in "${writers[@]}"; do
  for f in "${small[@]}"; do
    for s in "${sets[@]}"; do
      echo "-of $w $s $dir/$f"
    done
  done
  echo "-of $w -show_packets $dir/long_100000.nut"
  echo "-of $w -show_error $dir/missing.mp4"
  echo "-of $w -show_library_versions -show_program_version -show_pixel_formats"
done >"$cases"
# xsd_strict refuses -show_private_data's default: give it -noprivate.
sed -i 's/^-of xml=x=1 /-of xml=x=1 -noprivate /' "$cases"

# One line per case: the arguments, then hashes of the output, the exit
# status and the log. The case reaches the shell as an argument, split on
# spaces only (no globbing, no other shell syntax).
run_all() {
  local bin=$1
  # shellcheck disable=SC2016
  xargs -P "$jobs" -d '\n' -I{} sh -c '
    set -f
    mask() { sed -E "s/0x[0-9a-f]+/0xADDR/g" | sha256sum | cut -c1-16; }
    "$0" $2 >"$1.$$.out" 2>"$1.$$.err"
    rc=$?
    printf "%s\t%s rc=%s %s\n" "$2" "$(mask <"$1.$$.out")" "$rc" "$(mask <"$1.$$.err")"
    rm -f "$1.$$.out" "$1.$$.err"' "$bin" "$cases" {} <"$cases" | sort
}
run_all "$old" >"$cases.old"
run_all "$new" >"$cases.new"
count=$(wc -l <"$cases")
if diff "$cases.old" "$cases.new" >"$cases.diff"; then
  echo "$count cases, all identical"
  exit 0
fi
grep '^>' "$cases.diff" | cut -f1 | sed 's/^> /DIFFERS: /'
echo "$count cases, $(grep -c '^>' "$cases.diff") differ"
exit 1

#!/usr/bin/env bash
# The main job: builds both programs, shows the transcoder's help, generates
# a small test clip with the libraries (no input file needed), probes it,
# remuxes it into Matroska by stream copy and probes the result, then
# transcodes a generated source to H.264/AAC and probes that too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The software device drivers serve only the hardware-device tests.
export ZV_SW_DEVICES=${ZV_SW_DEVICES:-0}
build=$root/build
"$root/scripts/build.sh" "$build" -DZV_BUILD_BENCH=OFF
"$build/zorvan" -hide_banner -h
demo=$build/demo
"$build/tests/zv_fixtures" "$demo"
echo "== vesklar -show_format -show_streams -of json $demo/h264_aac.mp4"
"$build/vesklar" -hide_banner -show_format -show_streams -of json "$demo/h264_aac.mp4"
echo "== zorvan -i $demo/h264_aac.mp4 -c copy $demo/h264_aac.mkv"
"$build/zorvan" -hide_banner -nostdin -y -i "$demo/h264_aac.mp4" -c copy "$demo/h264_aac.mkv"
echo "== vesklar -show_format -show_streams -of json $demo/h264_aac.mkv"
"$build/vesklar" -hide_banner -show_format -show_streams -of json "$demo/h264_aac.mkv"
# Transcoding: a generated test picture and tone through a complex graph,
# encoded to H.264/AAC in MP4 (the status line shows on standard error),
# then probed.
src="testsrc2=d=2:s=320x240:r=25[v];sine=d=2[a]"
echo "== zorvan -filter_complex \"$src\" -map [v] -map [a] -c:v libx264 -c:a aac $demo/generated.mp4"
"$build/zorvan" -hide_banner -nostdin -y -filter_complex "$src" -map "[v]" -map "[a]" \
    -c:v libx264 -c:a aac "$demo/generated.mp4"
echo "== vesklar -show_format -show_streams -of json $demo/generated.mp4"
"$build/vesklar" -hide_banner -show_format -show_streams -of json "$demo/generated.mp4"

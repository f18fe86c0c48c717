#!/usr/bin/env bash
# The include rule check passes on the tree, and on a copy of it fails for
# each bad include below (and passes for each allowed one), naming the file.
#
#   check_includes_test.sh <repository root>
set -euo pipefail
root=${1:?usage: check_includes_test.sh <repository root>}
check="$root/tests/layering/check_includes.sh"

if ! out=$(bash "$check" "$root" 2>&1); then
    printf 'the tree breaks the include rules:\n%s\n' "$out"
    exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/docs"
cp -r "$root/src" "$root/bench" "$root/fuzz" "$tmp/"
(cd "$root" && find tests \( -name '*.h' -o -name '*.cpp' \) -print0 | xargs -0 cp --parents -t "$tmp")
cp "$root/docs/overview.md" "$tmp/docs/"

# file | line put at its top | expected: "ok" or a part of the message
cases=(
    'src/zvtools/base/zv_common.cpp|#include "zvtools/cmdline/cmdutils.h"|which src/zvtools/base/ may not'
    'src/zvtools/queues/thread_queue.cpp|#include "zvtools/zorvan/sched/zorvan_sched.h"|which src/zvtools/queues/ may not'
    'src/zvtools/zorvan/sched/zorvan_sched.cpp|#include "zvtools/zorvan/common/zorvan_state.h"|which src/zvtools/zorvan/sched/ may not'
    'src/zvtools/zorvan/common/zorvan_state.cpp|#include "zvtools/zorvan/sched/zorvan_sched_internal.h"|which src/zvtools/zorvan/common/ may not'
    'src/zvtools/zorvan/demux/zorvan_demux.cpp|#include "zvtools/zorvan/dec/zorvan_dec.h"|ok'
    'src/zvtools/zorvan/demux/zorvan_demux.cpp|#include "zvtools/zorvan/mux/zorvan_mux_queue.h"|which src/zvtools/zorvan/demux/ may not'
    'src/zvtools/zorvan/dec/zorvan_dec.cpp|#include "zvtools/zorvan/main/zorvan_main.h"|which src/zvtools/zorvan/dec/ may not'
    'src/zvtools/zorvan/opt/zorvan_opt.cpp|#include "zvtools/zorvan/main/zorvan_main.h"|which src/zvtools/zorvan/opt/ may not'
    'src/zvtools/zorvan/main/zorvan_main.cpp|#include "zvtools/zorvan/sched/zorvan_sched_internal.h"|which src/zvtools/zorvan/main/ may not'
    'src/zvtools/vesklar/writers/vesklar_writer.cpp|#include "zvtools/vesklar/show/vesklar_show.h"|which src/zvtools/vesklar/writers/ may not'
    'src/zvtools/vesklar/show/vesklar_show_format.cpp|#include "zvtools/zorvan/opt/zorvan_opt.h"|which src/zvtools/vesklar/show/ may not'
    'src/zvtools/cmdline/cmdutils.cpp|#include "opt_common.h"|name our headers by their zvtools/ path'
    'tests/zorvan/opt/zorvan_opt_flow_test.cpp|#include "zvtools/zorvan/sched/zorvan_sched_internal.h"|which tests/zorvan/opt/ may not'
    'tests/zorvan/sched/sched_setup_test.cpp|#include "zvtools/zorvan/sched/zorvan_sched_internal.h"|ok'
    'src/zvtools/zorvan/newstage/zorvan_newstage.cpp|#include "zvtools/base/zv_common.h"|no include rule covers src/zvtools/zorvan/newstage/'
)

failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r file line want <<<"$c"
    target="$tmp/$file"
    saved="$tmp/saved"
    existed=0
    if [ -f "$target" ]; then existed=1; cp "$target" "$saved"; else mkdir -p "$(dirname "$target")"; : >"$saved"; fi
    { printf '%s\n' "$line"; cat "$saved"; } >"$target"
    rc=0
    out=$(bash "$check" "$tmp" 2>&1) || rc=$?
    if [ "$want" = ok ]; then
        [ "$rc" -eq 0 ] || { printf 'FAIL: %s in %s refused:\n%s\n' "$line" "$file" "$out"; failed=1; }
    elif [ "$rc" -ne 1 ] || [[ "$out" != *"$file"*"$want"* ]]; then
        printf 'FAIL: %s in %s not reported as "%s" (status %d):\n%s\n' "$line" "$file" "$want" "$rc" "$out"
        failed=1
    fi
    if [ "$existed" = 1 ]; then cp "$saved" "$target"; else rm -f "$target"; fi
done
[ "$failed" = 0 ] && echo "include rules: the tree passes; ${#cases[@]} injected includes judged as expected"
exit "$failed"

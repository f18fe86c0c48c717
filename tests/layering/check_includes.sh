#!/usr/bin/env bash
# Checks every include of our own headers against the rule table in
# docs/overview.md (between the include-rules markers), so that the table
# a newcomer reads is the rule the build enforces.
#
#   check_includes.sh <repository root>
#
# Table rows: | folders | may include | never |, each cell a list of
# backticked paths. Folders are below src/zvtools/ unless they start with
# src/, tests/, bench/ or fuzz/; included paths are below src/zvtools/ (as
# written after "zvtools/"). `dir/` is that folder only, `dir/**` the folder
# and everything below, `**` anything, `./` the including file's own folder,
# and any other path one file. A file takes the row of its most specific
# folder; a file no row covers is an error, so a new folder needs a row.
# Quoted includes below src/zvtools/ must name our headers by their
# zvtools/ path (only the generated build_config.h is exempt).
set -euo pipefail
root=${1:?usage: check_includes.sh <repository root>}
cd "$root"

mapfile -t files < <(find src tests bench fuzz -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.h.in' \) 2>/dev/null | sort)

prog=$(cat <<'AWK'
function tokens(cell, out,    n, t) {
    n = 0
    while (match(cell, /`[^`]+`/)) {
        t = substr(cell, RSTART + 1, RLENGTH - 2)
        out[++n] = t
        cell = substr(cell, RSTART + RLENGTH)
    }
    return n
}
function repo_folder(f) {
    if (f ~ /^(src|tests|bench|fuzz)\//) return f
    return "src/zvtools/" f
}
function dir_of(path) {
    if (path !~ /\//) return ""
    sub(/[^\/]*$/, "", path)
    return path
}
# Whether `path` (a file) matches pattern `pat`; `own` is the includer's
# folder for `./`.
function matches(pat, path, own,    prefix) {
    if (pat == "**") return 1
    if (pat == "./") return dir_of(path) == own
    if (pat ~ /\*\*$/) {
        prefix = substr(pat, 1, length(pat) - 2)
        return index(path, prefix) == 1
    }
    if (pat ~ /\/$/) return dir_of(path) == pat
    return path == pat
}
BEGIN {
    nrow = 0
    inside = 0
    while ((getline line < rules) > 0) {
        if (line ~ /<!-- include-rules -->/) { inside = 1; continue }
        if (line ~ /<!-- \/include-rules -->/) { inside = 0; continue }
        if (!inside || line !~ /^\|/ || line ~ /^\|[- |]*$/) continue
        ncell = split(line, cell, "|")
        if (cell[2] !~ /`/) continue  # the header row
        nrow++
        nf = tokens(cell[2], tmp)
        folders[nrow] = nf
        for (i = 1; i <= nf; i++) folder[nrow, i] = repo_folder(tmp[i])
        na = tokens(cell[3], tmp)
        allowed[nrow] = na
        for (i = 1; i <= na; i++) allow[nrow, i] = tmp[i]
        nn = (ncell >= 5) ? tokens(cell[4], tmp) : 0
        nevers[nrow] = nn
        for (i = 1; i <= nn; i++) never[nrow, i] = tmp[i]
    }
    if (nrow == 0) {
        print rules ": no include rules found between <!-- include-rules --> markers"
        exit 2
    }
    bad = 0
}
FNR == 1 {
    dir = dir_of(FILENAME)
    own = (index(dir, "src/zvtools/") == 1) ? substr(dir, 13) : ""
    row = 0
    best = -1
    for (r = 1; r <= nrow; r++)
        for (i = 1; i <= folders[r]; i++) {
            f = folder[r, i]
            score = -1
            if (f ~ /\*\*$/) {
                if (index(dir, substr(f, 1, length(f) - 2)) == 1) score = 2 * (length(f) - 2)
            } else if (dir == f) {
                score = 2 * length(f) + 1
            }
            if (score > best) { best = score; row = r }
        }
    if (!row) {
        print FILENAME ": no include rule covers " dir " (add a row to " rules ")"
        bad++
    }
}
/^[ \t]*#[ \t]*include[ \t]*"/ {
    target = $0
    sub(/^[^"]*"/, "", target)
    sub(/".*$/, "", target)
    if (target !~ /^zvtools\//) {
        if (own != "" && target != "build_config.h") {
            print FILENAME ":" FNR ": includes \"" target "\"; name our headers by their zvtools/ path"
            bad++
        }
        next
    }
    if (!row) next
    target = substr(target, 9)
    ok = 0
    for (i = 1; i <= allowed[row] && !ok; i++) ok = matches(allow[row, i], target, own)
    for (i = 1; i <= nevers[row] && ok; i++) if (matches(never[row, i], target, own)) ok = 0
    if (!ok) {
        print FILENAME ":" FNR ": includes zvtools/" target ", which " dir " may not (see " rules ")"
        bad++
    }
}
END {
    if (nrow == 0) exit 2
    if (bad) { print bad " include rule violation(s)"; exit 1 }
}
AWK
)
awk -v rules=docs/overview.md "$prog" "${files[@]}"

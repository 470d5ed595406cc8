#!/usr/bin/env bash
# Shows the folder run's memory budget at work: a folder of 1M-vertex height
# fields (UV-mapped OBJ), run with --jobs J and each budget given, sampling
# this run's filters (children of its workers) every 50 ms: the most running
# a request at once (holding more than 16 MiB; a worker's idle filter holds
# less) and the peak of their summed resident memory.
# usage: scripts/folder_memory_bench.sh [--files N] [--jobs J] [--build DIR] [BUDGET_MIB ...]
#   default: 3 files, --jobs 3, budgets: the default, 1000 and 300
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

files=3
jobs=3
build_dir=""
budgets=()
while [[ $# -gt 0 ]]; do
    case $1 in
    --files) files=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build_dir=$2; shift 2 ;;
    -*) echo "usage: $0 [--files N] [--jobs J] [--build DIR] [BUDGET_MIB ...]" >&2; exit 2 ;;
    *) budgets+=("$1"); shift ;;
    esac
done
[[ ${#budgets[@]} -gt 0 ]] || budgets=(default 1000 300)

ensure_packages python3:python3 ps:procps
use_mesh_tool_build "$build_dir"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
python3 - "$work/in" "$files" <<'EOF'
import math, os, sys

root, count, n = sys.argv[1], int(sys.argv[2]), 1000
lines = []
for i in range(n):
    for j in range(n):
        x, z = i / (n - 1), j / (n - 1)
        lines.append(f"v {x:.6f} {0.05 * math.sin(x * 12) * math.cos(z * 9):.6f} {z:.6f}\nvt {x:.6f} {z:.6f}\n")
for i in range(n - 1):
    for j in range(n - 1):
        a = i * n + j + 1
        b, c, d = a + 1, a + n, a + n + 1
        lines.append(f"f {a}/{a} {c}/{c} {b}/{b}\nf {b}/{b} {c}/{c} {d}/{d}\n")
text = "".join(lines)
for k in range(count):
    with open(os.path.join(root, f"field_{k}.obj"), "w") as f:
        f.write(text)
EOF
echo "$files files of 1,000,000 vertices and 1,996,002 triangles, --jobs $jobs"

for budget in "${budgets[@]}"; do
    options=(--jobs "$jobs")
    [[ $budget == default ]] || options+=(--memory-budget "$budget")
    rm -rf "$work/out"
    "$tool" "${options[@]}" "$work/in" "$work/out" >"$work/log" 2>&1 &
    pid=$!
    most=0
    peak=0
    while kill -0 "$pid" 2>/dev/null; do
        # ps shortens names to 15 characters. A worker keeps its filter
        # between requests, and an idle one gives its memory back: a filter
        # counts as running a request while it holds more than 16 MiB.
        read -r count sum < <(ps -e -o pid=,ppid=,stat=,rss=,comm= | awk -v tool="$pid" -v busy_kib=16384 '
            { ppid[$1] = $2; stat[$1] = $3; rss[$1] = $4; name[$1] = $5; if ($2 == tool) worker[$1] = 1 }
            END { for (p in ppid) if (name[p] ~ /^qova-character-/ && (ppid[p] in worker) && stat[p] !~ /Z/) {
                      if (rss[p] > busy_kib) n++; s += rss[p] }
                  print n + 0, s + 0 }')
        ((count > most)) && most=$count
        ((sum > peak)) && peak=$sum
        sleep 0.05
    done
    status=0
    wait "$pid" || status=$?
    printf 'budget %-8s status %d, most filters running a request at once %d, peak of their summed RSS %d MiB; %s\n' "$budget" \
        "$status" "$most" $((peak / 1024)) "$(tail -1 "$work/log")"
done

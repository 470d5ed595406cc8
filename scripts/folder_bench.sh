#!/usr/bin/env bash
# Times qova-lod-mesh on a folder of generated characters three ways: one run
# per file, one after another; a folder run with --jobs 1; a folder run with
# --jobs N. Prints files per second and the share of a core used for each.
# usage: scripts/folder_bench.sh [--files N] [--jobs N] [--build DIR]
#   --files N  characters in the folder (default 100), ten to a subfolder
#   --jobs N   the parallel folder run's --jobs (default: the cores)
#   --build D  use the qova-lod-mesh already built in D instead of building build-bench
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

files=100
jobs=$(nproc)
build_dir=""
while [[ $# -gt 0 ]]; do
    case $1 in
    --files) files=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build_dir=$2; shift 2 ;;
    *) echo "usage: $0 [--files N] [--jobs N] [--build DIR]" >&2; exit 2 ;;
    esac
done

ensure_packages python3:python3 /usr/bin/time:time
use_mesh_tool_build "$build_dir"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each character: a torso, a head and four limbs, each a closed, UV-mapped
# ellipsoid with normals, its own OBJ object; sizes vary per character.
python3 - "$work/in" "$files" <<'EOF'
import math, os, sys

root, count = sys.argv[1], int(sys.argv[2])

def part(out, name, first, segments, rings, radius, height, offset):
    out.append(f"o {name}\n")
    for i in range(rings + 1):
        phi = math.pi * i / rings
        for j in range(segments + 1):
            theta = 2 * math.pi * j / segments
            nx, ny, nz = math.sin(phi) * math.cos(theta), math.cos(phi), math.sin(phi) * math.sin(theta)
            out.append(f"v {radius * nx + offset[0]:.6f} {height * ny + offset[1]:.6f} {radius * nz + offset[2]:.6f}\n")
            length = math.sqrt((nx / radius) ** 2 + (ny / height) ** 2 + (nz / radius) ** 2)
            out.append(f"vn {nx / radius / length:.6f} {ny / height / length:.6f} {nz / radius / length:.6f}\n")
            out.append(f"vt {j / segments:.6f} {i / rings:.6f}\n")
    for i in range(rings):
        for j in range(segments):
            a = first + i * (segments + 1) + j
            b, c, d = a + 1, a + segments + 1, a + segments + 2
            if i != 0:
                out.append(f"f {a}/{a}/{a} {c}/{c}/{c} {b}/{b}/{b}\n")
            if i != rings - 1:
                out.append(f"f {b}/{b}/{b} {c}/{c}/{c} {d}/{d}/{d}\n")
    return first + (rings + 1) * (segments + 1)

for k in range(count):
    s = 1.0 + 0.01 * k
    parts = [("torso", 64, 40, 0.35 * s, 0.6, (0, 1.2, 0)), ("head", 48, 32, 0.18, 0.22 * s, (0, 2.05, 0)),
             ("arm_l", 32, 32, 0.08, 0.4 * s, (-0.5, 1.3, 0)), ("arm_r", 32, 32, 0.08, 0.4 * s, (0.5, 1.3, 0)),
             ("leg_l", 32, 40, 0.11, 0.5 * s, (-0.18, 0.5, 0)), ("leg_r", 32, 40, 0.11, 0.5 * s, (0.18, 0.5, 0))]
    out, first = [], 1
    for p in parts:
        first = part(out, p[0], first, *p[1:])
    folder = os.path.join(root, f"group_{k // 10:02d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"character_{k:03d}.obj"), "w") as f:
        f.writelines(out)
EOF

triangles=$(cat "$work"/in/*/*.obj | grep -c '^f ')
echo "$files characters, $triangles triangles, $(du -sh "$work/in" | cut -f1) of OBJ; $(nproc) cores"

# measure NAME COMMAND...: wall seconds and CPU share of the whole command, children included.
measure() {
    local name=$1
    shift
    /usr/bin/time -f "%e %P" -o "$work/time" "$@" >/dev/null
    read -r seconds cpu <"$work/time"
    printf '%-34s %7.2f s  %7.2f files/s  CPU %s\n' "$name" "$seconds" \
        "$(python3 -c "print($files / max($seconds, 0.001))")" "$cpu"
}

one_at_a_time() {
    local input
    for input in "$work"/in/*/*.obj; do
        local relative=${input#"$work/in/"}
        mkdir -p "$work/single/$(dirname "$relative")"
        "$tool" --ratio 0.25 "$input" "$work/single/$relative" >/dev/null
    done
}
export -f one_at_a_time
export work tool

measure "one run per file (${files} runs)" bash -c one_at_a_time
measure "folder run, --jobs 1" "$tool" --ratio 0.25 --jobs 1 "$work/in" "$work/jobs1"
measure "folder run, --jobs $jobs" "$tool" --ratio 0.25 --jobs "$jobs" --report "$work/report.json" "$work/in" "$work/jobsN"
python3 - "$work/report.json" <<'EOF'
import json, sys
totals = json.load(open(sys.argv[1]))["totals"]
print(f"report: {totals['written']} written, {totals['failed']} failed, {totals['triangles']} -> "
      f"{totals['triangles_by_level']} triangles")
EOF

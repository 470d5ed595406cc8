#!/usr/bin/env bash
# The memory of a LOD chain against a one-level run: a 90,000-vertex grid glTF
# (normals and UVs, 536,406 indices, buffer in a .bin) written as GLB with one,
# three and six levels, each run several times. Prints the median peak
# resident memory of the tool's own process (its filters are separate
# processes and not counted) and the 6-level / 1-level ratio.
# usage: scripts/chain_memory_bench.sh [--runs N] [--build DIR]
#   default: 5 runs of each
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

runs=5
build_dir=""
while [[ $# -gt 0 ]]; do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --build) build_dir=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--build DIR]" >&2; exit 2 ;;
    esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "--runs takes a whole number above 0" >&2; exit 2; }

ensure_packages python3:python3
use_mesh_tool_build "$build_dir"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'EOF_GRID'
import json, math, os, struct, sys

root, n = sys.argv[1], 300
positions, normals, uvs = bytearray(), bytearray(), bytearray()
for i in range(n):
    for j in range(n):
        x, z = i / (n - 1), j / (n - 1)
        positions += struct.pack("<3f", x, 0.05 * math.sin(x * 12) * math.cos(z * 9), z)
        normals += struct.pack("<3f", 0.0, 1.0, 0.0)
        uvs += struct.pack("<2f", x, z)
indices = bytearray()
for i in range(n - 1):
    for j in range(n - 1):
        a = i * n + j
        indices += struct.pack("<6I", a, a + n, a + 1, a + 1, a + n, a + n + 1)
blobs = [positions, normals, uvs, indices]
views, offset = [], 0
for blob in blobs:
    views.append({"buffer": 0, "byteOffset": offset, "byteLength": len(blob)})
    offset += len(blob)
count = n * n
doc = {
    "asset": {"version": "2.0"},
    "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0, "name": "grid"}],
    "meshes": [{"name": "grid", "primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2},
                                                 "indices": 3}]}],
    "accessors": [
        {"bufferView": 0, "componentType": 5126, "count": count, "type": "VEC3",
         "min": [0.0, -0.05, 0.0], "max": [1.0, 0.05, 1.0]},
        {"bufferView": 1, "componentType": 5126, "count": count, "type": "VEC3"},
        {"bufferView": 2, "componentType": 5126, "count": count, "type": "VEC2"},
        {"bufferView": 3, "componentType": 5125, "count": len(indices) // 4, "type": "SCALAR"}],
    "bufferViews": views,
    "buffers": [{"uri": "grid.bin", "byteLength": offset}],
}
with open(os.path.join(root, "grid.bin"), "wb") as f:
    f.write(b"".join(blobs))
with open(os.path.join(root, "grid.gltf"), "w") as f:
    json.dump(doc, f)
EOF_GRID

# Runs the tool once and prints its own peak RSS in KiB: the high-water mark
# the kernel keeps for its process, read until it exits (the rusage a parent
# gets also counts the largest child, a filter).
cat >"$work/peak.py" <<'EOF_PEAK'
import os, subprocess, sys, time

log = open(sys.argv[1], "w")
child = subprocess.Popen(sys.argv[2:], stdout=log, stderr=subprocess.STDOUT)
peak = 0
status_path = f"/proc/{child.pid}/status"
while child.poll() is None:
    try:
        with open(status_path) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
    except OSError:
        pass
    time.sleep(0.001)
if child.returncode != 0:
    sys.exit(f"the tool failed ({child.returncode}); see its output: " + open(sys.argv[1]).read())
print(peak)
EOF_PEAK

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

declare -A levels=([1]="--ratio 0.5" [3]="--lods 0.5,0.25,0.125" [6]="--lods 0.5,0.35,0.25,0.18,0.125,0.09")
declare -A peak
echo "grid.gltf: 90,000 vertices (normals, UVs), 536,406 indices; $runs runs of each, written as GLB"
for count in 1 3 6; do
    figures=()
    for ((run = 0; run < runs; ++run)); do
        rm -f "$work/out.glb"
        # shellcheck disable=SC2086
        figures+=("$(python3 "$work/peak.py" "$work/log" "$tool" ${levels[$count]} "$work/grid.gltf" "$work/out.glb")")
    done
    peak[$count]=$(printf '%s\n' "${figures[@]}" | median)
    printf '%d level(s) (%s): median peak RSS %.1f MB (runs: %s KiB)\n' "$count" "${levels[$count]}" \
        "$(awk -v k="${peak[$count]}" 'BEGIN { print k * 1024 / 1e6 }')" "${figures[*]}"
done
awk -v six="${peak[6]}" -v one="${peak[1]}" 'BEGIN { printf "6 levels / 1 level: %.2fx\n", six / one }'

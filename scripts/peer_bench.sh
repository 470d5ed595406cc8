#!/usr/bin/env bash
# The mesh tool against two peers that simplify glTF with the same library:
# gltfpack (Debian's package, `-si R -noq`) and glTF-Transform (its CLI's
# `simplify --ratio R --error 1`, installed into a cache folder outside the
# repository). Inputs are generated here: wavy grid GLBs (positions, normals,
# UVs, 32-bit indices; meshes of at most 500k triangles each, so that every
# one fits the filter) of the sizes asked, and a folder of small characters
# (6 meshes of 1,458 triangles each). Each round runs the commands in turn,
# the order reversed every other round; the ratios are taken pair by pair
# (the tool's run over the peer's of the same round) and their median printed,
# with the median wall and CPU (user + system, children included) seconds of
# each, the output's size and its triangle count, and each program's size
# exponent (the slope of log wall time over log triangles across the sizes).
# Folder runs: the tool's own folder run at each --jobs; gltfpack on every file
# through xargs -P at the same count; glTF-Transform (a node start per file)
# at the largest count only.
# usage: scripts/peer_bench.sh [--runs N] [--sizes "50000 500000 3000000"]
#            [--ratio R] [--files N] [--jobs "1 4 8"] [--build DIR] [--no-folder]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

runs=3
sizes="50000 500000 3000000"
ratio=0.25
files=100
jobs_list="1 4 8"
build_dir=""
folder=1
usage="usage: $0 [--runs N] [--sizes \"T1 T2 ...\"] [--ratio R] [--files N] [--jobs \"J1 J2 ...\"] [--build DIR] [--no-folder]"
while [[ $# -gt 0 ]]; do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --ratio) ratio=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --jobs) jobs_list=$2; shift 2 ;;
    --build) build_dir=$2; shift 2 ;;
    --no-folder) folder=0; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "--runs takes a whole number above 0" >&2; exit 2; }
[[ $files =~ ^[1-9][0-9]*$ ]] || { echo "--files takes a whole number above 0" >&2; exit 2; }
[[ $ratio =~ ^(0?\.[0-9]+|1(\.0*)?)$ ]] || { echo "--ratio takes a number from 0 to 1" >&2; exit 2; }
for n in $sizes; do [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "--sizes takes whole numbers of triangles" >&2; exit 2; }; done
for j in $jobs_list; do [[ $j =~ ^[1-9][0-9]*$ ]] || { echo "--jobs takes whole numbers above 0" >&2; exit 2; }; done

ensure_packages python3:python3 gltfpack:gltfpack node:nodejs npm:npm /usr/bin/time:time
use_mesh_tool_build "$build_dir"

# glTF-Transform lives in a cache folder of its own, pinned, never in the repository.
peer_cache=${QOVA_PEER_CACHE:-/tmp/qova-peer-bench}
gltf_transform="$peer_cache/gltf-transform/node_modules/.bin/gltf-transform"
if [[ ! -x $gltf_transform ]]; then
    echo "Installing @gltf-transform/cli into $peer_cache/gltf-transform"
    npm install --prefix "$peer_cache/gltf-transform" --no-audit --no-fund @gltf-transform/cli@4.5.1 >/dev/null ||
        { echo "npm could not install @gltf-transform/cli" >&2; exit 1; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/chars" "$work/out" "$work/times"

cat >"$work/grid.py" <<'EOF_GRID'
import array, json, math, struct, sys

# usage: grid.py OUT.glb TRIANGLES [TRIANGLES_PER_MESH [PHASE]]
out, triangles = sys.argv[1], int(sys.argv[2])
per_mesh = int(sys.argv[3]) if len(sys.argv) > 3 else 500000
phase = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
meshes_wanted = max(1, math.ceil(triangles / per_mesh))
n = int(math.sqrt(triangles / meshes_wanted / 2)) + 1
blobs, views, accessors, meshes, nodes = [], [], [], [], []
offset = 0

def add(blob, accessor):
    global offset
    views.append({"buffer": 0, "byteOffset": offset, "byteLength": len(blob)})
    offset += len(blob)
    blobs.append(blob)
    accessor["bufferView"] = len(views) - 1
    accessors.append(accessor)
    return len(accessors) - 1

for t in range(meshes_wanted):
    pos, nor, uv = array.array("f"), array.array("f"), array.array("f")
    for i in range(n):
        x = i / (n - 1) + t
        for j in range(n):
            z = j / (n - 1)
            pos.extend((x, 0.05 * math.sin(x * 12 + phase) * math.cos(z * 9), z))
            dx = -0.6 * math.cos(x * 12 + phase) * math.cos(z * 9)
            dz = 0.45 * math.sin(x * 12 + phase) * math.sin(z * 9)
            length = math.sqrt(dx * dx + 1 + dz * dz)
            nor.extend((dx / length, 1 / length, dz / length))
            uv.extend((x - t, z))
    idx = array.array("I")
    for i in range(n - 1):
        for j in range(n - 1):
            a = i * n + j
            idx.extend((a, a + n, a + 1, a + 1, a + n, a + n + 1))
    count = n * n
    p = add(pos.tobytes(), {"componentType": 5126, "count": count, "type": "VEC3",
                            "min": [float(t), min(pos[1::3]), 0.0], "max": [float(t + 1), max(pos[1::3]), 1.0]})
    q = add(nor.tobytes(), {"componentType": 5126, "count": count, "type": "VEC3"})
    r = add(uv.tobytes(), {"componentType": 5126, "count": count, "type": "VEC2"})
    s = add(idx.tobytes(), {"componentType": 5125, "count": len(idx), "type": "SCALAR"})
    meshes.append({"name": "part%d" % t, "primitives": [
        {"attributes": {"POSITION": p, "NORMAL": q, "TEXCOORD_0": r}, "indices": s}]})
    nodes.append({"mesh": t, "name": "part%d" % t})

doc = {"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": list(range(meshes_wanted))}],
       "nodes": nodes, "meshes": meshes, "accessors": accessors, "bufferViews": views,
       "buffers": [{"byteLength": offset}]}
text = json.dumps(doc).encode()
text += b" " * (-len(text) % 4)
binary = b"".join(blobs)
with open(out, "wb") as f:
    f.write(struct.pack("<3I", 0x46546C67, 2, 12 + 8 + len(text) + 8 + len(binary)))
    f.write(struct.pack("<2I", len(text), 0x4E4F534A) + text)
    f.write(struct.pack("<2I", len(binary), 0x004E4942) + binary)
EOF_GRID

# The triangles of every indexed triangle primitive in the GLBs given.
cat >"$work/triangles.py" <<'EOF_TRIS'
import json, struct, sys

total = 0
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        head = f.read(20)
        length = struct.unpack("<I", head[12:16])[0]
        doc = json.loads(f.read(length))
    for mesh in doc.get("meshes", []):
        for primitive in mesh["primitives"]:
            if primitive.get("mode", 4) == 4 and "indices" in primitive:
                total += doc["accessors"][primitive["indices"]]["count"] // 3
print(total)
EOF_TRIS

echo "Generating inputs"
for n in $sizes; do
    python3 "$work/grid.py" "$work/in/grid$n.glb" "$n"
done
if [[ $folder -eq 1 ]]; then
    seq 0 $((files - 1)) | xargs -P "$(nproc)" -I{} python3 "$work/grid.py" "$work/chars/c{}.glb" 9000 1500 0.{}
fi

# measure NAME COMMAND...: one run under /usr/bin/time; "wall cpu" appended to times/NAME.
measure() {
    local name=$1
    shift
    if ! /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null 2>"$work/err"; then
        echo "$name failed: $(tail -n 1 "$work/err")" >&2
        exit 1
    fi
    tail -n 1 "$work/time" | awk '{ print $1, $2 + $3 }' >>"$work/times/$name"
}

# rounds CASE "NAME COMMAND" ...: $runs rounds of the commands in turn, the
# order reversed every other round, after one warm-up round that is not counted.
rounds() {
    local case_name=$1
    shift
    local commands=("$@") order r i
    for ((r = 0; r <= runs; ++r)); do
        order=()
        for ((i = 0; i < ${#commands[@]}; ++i)); do
            if ((r % 2 == 0)); then order+=("$i"); else order=("$i" "${order[@]}"); fi
        done
        for i in "${order[@]}"; do
            local name=${commands[$i]%% *} command=${commands[$i]#* }
            if ((r == 0)); then
                measure "warmup" bash -c "$command"
            else
                measure "$case_name.$name" bash -c "$command"
            fi
        done
    done
}

for n in $sizes; do
    echo "Timing grid$n.glb"
    in="$work/in/grid$n.glb"
    rounds "grid$n" \
        "tool $tool --ratio $ratio '$in' '$work/out/grid$n.tool.glb'" \
        "gltfpack gltfpack -i '$in' -o '$work/out/grid$n.gltfpack.glb' -si $ratio -noq" \
        "gltf-transform '$gltf_transform' simplify '$in' '$work/out/grid$n.gltf-transform.glb' --ratio $ratio --error 1"
done
if [[ $folder -eq 1 ]]; then
    largest=$(printf '%s\n' $jobs_list | sort -n | tail -n 1)
    for j in $jobs_list; do
        echo "Timing the folder of $files characters, $j at once"
        for name in tool gltfpack gltf-transform; do mkdir -p "$work/out/folder$j.$name"; done
        commands=(
            "tool $tool --ratio $ratio --jobs $j '$work/chars' '$work/out/folder$j.tool'"
            "gltfpack cd '$work/chars' && ls | xargs -P $j -I{} gltfpack -i {} -o '$work/out/folder$j.gltfpack/{}' -si $ratio -noq"
        )
        if [[ $j -eq $largest ]]; then
            commands+=("gltf-transform cd '$work/chars' && ls | xargs -P $j -I{} '$gltf_transform' simplify {} '$work/out/folder$j.gltf-transform/{}' --ratio $ratio --error 1")
        fi
        rounds "folder$j" "${commands[@]}"
    done
fi

# The table: medians, pair-by-pair ratios, output sizes and triangles.
python3 - "$work" "$sizes" "$jobs_list" "$folder" "$files" <<'EOF_TABLE'
import math, os, statistics, subprocess, sys

work, sizes, jobs_list, folder, files = sys.argv[1], sys.argv[2].split(), sys.argv[3].split(), sys.argv[4] == "1", sys.argv[5]
peers = ["gltfpack", "gltf-transform"]

def times(case, name):
    path = os.path.join(work, "times", f"{case}.{name}")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return [tuple(map(float, line.split())) for line in f]

def outputs(case, name):
    path = os.path.join(work, "out", f"{case}.{name}")
    paths = [os.path.join(path, p) for p in sorted(os.listdir(path))] if os.path.isdir(path) else [path + ".glb"]
    size = sum(os.path.getsize(p) for p in paths)
    triangles = int(subprocess.run(["python3", os.path.join(work, "triangles.py"), *paths],
                                   capture_output=True, text=True, check=True).stdout)
    return size, triangles

def ratio(tool, peer, column):
    return statistics.median(a[column] / b[column] for a, b in zip(tool, peer))

cases = [(f"grid{n}", f"grid{n}.glb, {int(n):,} triangles") for n in sizes]
if folder:
    cases += [(f"folder{j}", f"{files} characters, {j} at once") for j in jobs_list]
print()
print("| input | program | wall s | CPU s | tool/program wall | tool/program CPU | output KB | output triangles |")
print("|---|---|---:|---:|---:|---:|---:|---:|")
for case, label in cases:
    tool = times(case, "tool")
    for name in ["tool"] + peers:
        runs = times(case, name)
        if runs is None:
            continue
        wall = statistics.median(r[0] for r in runs)
        cpu = statistics.median(r[1] for r in runs)
        wall_ratio = "" if name == "tool" else f"{ratio(tool, runs, 0):.2f}"
        cpu_ratio = "" if name == "tool" else f"{ratio(tool, runs, 1):.2f}"
        size, triangles = outputs(case, name)
        print(f"| {label} | {name} | {wall:.2f} | {cpu:.2f} | {wall_ratio} | {cpu_ratio} | {size / 1024:.0f} | {triangles:,} |")

if len(sizes) > 1:
    print()
    print("Size exponent (slope of log median wall time over log triangles):")
    xs = [math.log(int(n)) for n in sizes]
    for name in ["tool"] + peers:
        ys = [math.log(statistics.median(r[0] for r in times(f"grid{n}", name))) for n in sizes]
        mx, my = statistics.mean(xs), statistics.mean(ys)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
        print(f"  {name}: {slope:.2f}")
EOF_TABLE

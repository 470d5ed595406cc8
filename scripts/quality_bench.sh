#!/usr/bin/env bash
# How well each simplifier keeps skinned characters, at rest and in motion: the
# mesh tool with its defaults, Blender's Decimate (collapse, on every mesh,
# exported with skin and animation), gltfpack (`-si R -noq -kn`) and
# glTF-Transform's simplify (`--ratio R --error 1`), at each ratio, on real
# characters from Debian's game and test data and on two generated ones.
#
# Every tool starts from the same GLB "original": IQM characters are converted
# by scripts/quality_bench/iqm2glb.py (assimp drops their joints), the others
# by assimp's command-line exporter (`assimp export IN OUT.glb -fglb2`).
# Packages are fetched with `apt-get download` into a cache folder outside the
# repository and unpacked with `dpkg-deb -x`; nothing is installed from them
# and no asset is ever committed.
#
# The measure (scripts/quality_bench/measure.py, numpy and scipy, no code of
# the tool) prints per model, tool and level: the triangles reached and the
# target, the rest and posed surface deviation (mean, max) as a share of the
# original's bounding-box diagonal, the shading error (the angle between the
# original's interpolated normal at its samples and the level's at their nearest
# points, mean and 95th percentile in degrees, at rest and posed; "no normals"
# where a file has none), the widest crack between two parts whose borders met
# in the original ("seam gap", a share of the diagonal; "-" for a model of one
# part), the joints left without a weighted vertex, and the
# command's wall time (Blender's includes its own start, about 1-2 s).
# `/usr/bin/python3 scripts/quality_bench/measure.py --self-test` checks the
# measures against cases with known answers.
# Tools run one at a time; then each model's levels are measured in parallel.
#
# usage: scripts/quality_bench.sh [--build DIR] [--out DIR] [--cache DIR] [--quick]
#            [--ratios "0.5 0.25 0.125"] [--gltf-transform PATH] [--models "NAME ..."]
#            [--peers "blender gltfpack gltf-transform"] [--variant NAME=ARGS ...]
# --models runs only the models named (as the tables name them); --peers only
# those peers (none: ""); each --variant also runs the tool as NAME with ARGS
# before its --ratio (e.g. --variant "tool-exact=--exact"), so that modes and
# settings are measured side by side with the defaults.
# Not part of CI: it downloads about 200 MB and runs for many minutes.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

helpers="$repo_root/scripts/quality_bench"
build_dir="$repo_root/build"
out=/tmp/quality-bench
cache=${QOVA_QUALITY_CACHE:-$HOME/.cache/qova-quality-bench}
quick=0
ratios="0.5 0.25 0.125"
gltf_transform=""
only_models=""
peers="blender gltfpack gltf-transform"
variants=()
usage="usage: $0 [--build DIR] [--out DIR] [--cache DIR] [--quick] [--ratios \"R1 R2 ...\"] [--gltf-transform PATH]"
usage+=" [--models \"NAME ...\"] [--peers \"PEER ...\"] [--variant NAME=ARGS ...]"
while [[ $# -gt 0 ]]; do
    case $1 in
    --build) build_dir=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --ratios) ratios=$2; shift 2 ;;
    --gltf-transform) gltf_transform=$2; shift 2 ;;
    --models) only_models=$2; shift 2 ;;
    --peers) peers=$2; shift 2 ;;
    --variant)
        [[ $2 =~ ^tool-[a-z0-9-]+= ]] || { echo "--variant takes tool-NAME=ARGS" >&2; exit 2; }
        variants+=("$2"); shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done
for r in $ratios; do
    [[ $r =~ ^0?\.[0-9]*[1-9][0-9]*$ ]] || { echo "--ratios takes numbers above 0 and below 1" >&2; exit 2; }
done

# Debian's python3 with Debian's numpy and scipy, whatever python3 comes first on PATH.
py=/usr/bin/python3
ensure_packages "$py:python3" /usr/lib/python3/dist-packages/numpy/__init__.py:python3-numpy \
    /usr/lib/python3/dist-packages/scipy/__init__.py:python3-scipy blender:blender gltfpack:gltfpack \
    assimp:assimp-utils dpkg-deb:dpkg

tool="$build_dir/bin/qova-lod-mesh"
[[ -x $tool ]] || { echo "no $tool: build the tool first or name its build with --build" >&2; exit 1; }

# glTF-Transform: the CLI named with --gltf-transform, or the project's own if its
# package.json lists it (installed by `npm ci` from the lock file); else left out.
if [[ -z $gltf_transform && -f $repo_root/package.json ]] && grep -q '"@gltf-transform/cli"' "$repo_root/package.json"; then
    if [[ ! -x $repo_root/node_modules/.bin/gltf-transform ]]; then
        (cd "$repo_root" && npm ci --no-audit --no-fund >/dev/null) || { echo "npm ci failed in $repo_root" >&2; exit 1; }
    fi
    gltf_transform="$repo_root/node_modules/.bin/gltf-transform"
fi
tools="tool"
for variant in "${variants[@]}"; do tools+=" ${variant%%=*}"; done
for peer in $peers; do
    case $peer in
    blender | gltfpack) tools+=" $peer" ;;
    gltf-transform)
        if [[ -n $gltf_transform ]]; then
            [[ -x $gltf_transform ]] || { echo "--gltf-transform: $gltf_transform is not an executable" >&2; exit 1; }
            tools+=" gltf-transform"
        else
            echo "glTF-Transform left out: the project's package.json does not list @gltf-transform/cli (name an installed CLI with --gltf-transform)"
        fi ;;
    *) echo "--peers takes blender, gltfpack and gltf-transform" >&2; exit 2 ;;
    esac
done

# name|package|path in the package|converter|animation file (IQM only)
real_models=(
    "snoutx10k|cube2-data|usr/share/games/cube2/packages/models/snoutx10k/snoutx10k.iqm|iqm|usr/share/games/cube2/packages/models/snoutx10k/forward.md5anim.iqm"
    "frankie|cube2-data|usr/share/games/cube2/packages/models/frankie/Frankie.iqm|iqm|usr/share/games/cube2/packages/models/frankie/Frankie_Run.iqm"
    "armor_character|minetest-mod-3d-armor|usr/share/games/minetest/mods/3d_armor/3d_armor/models/3d_armor_character.b3d|assimp|"
    "bcn_epileptic|assimp-testmodels|usr/share/assimp/models/X/BCN_Epileptic.X|assimp|"
    "wuson|assimp-testmodels|usr/share/assimp/models/X/Testwuson.X|assimp|"
    "fbx_tube|assimp-testmodels|usr/share/assimp/models/FBX/animation_with_skeleton.fbx|assimp|"
)
generated_models="tube_tail flat_character"
if [[ $quick -eq 1 ]]; then
    real_models=("${real_models[2]}")
    generated_models="tube_tail"
fi
if [[ -n $only_models ]]; then
    chosen=()
    for entry in "${real_models[@]}"; do
        [[ " $only_models " == *" ${entry%%|*} "* ]] && chosen+=("$entry")
    done
    real_models=("${chosen[@]}")
    chosen_generated=""
    for name in $generated_models; do
        [[ " $only_models " == *" $name "* ]] && chosen_generated+=" $name"
    done
    generated_models=$chosen_generated
fi

# fetch_package PKG: PKG's files under $cache/x/PKG, downloaded and unpacked once.
fetch_package() {
    local package=$1 deb
    [[ -d $cache/x/$package ]] && return 0
    mkdir -p "$cache/debs" "$cache/x"
    deb=$(find "$cache/debs" -maxdepth 1 -name "${package}_*.deb" | head -n 1)
    if [[ -z $deb ]]; then
        echo "Downloading $package from Debian's archive into $cache/debs"
        (cd "$cache/debs" && apt-get download "$package" >/dev/null 2>"$cache/debs/$package.err") ||
            { echo "apt-get download $package failed (run apt-get update?): $(tail -n 1 "$cache/debs/$package.err")" >&2; exit 1; }
        deb=$(find "$cache/debs" -maxdepth 1 -name "${package}_*.deb" | head -n 1)
        [[ -n $deb ]] || { echo "apt-get download $package left no .deb in $cache/debs" >&2; exit 1; }
    fi
    rm -rf "$cache/x/$package.partial"
    dpkg-deb -x "$deb" "$cache/x/$package.partial" || { echo "dpkg-deb could not unpack $deb" >&2; exit 1; }
    mv "$cache/x/$package.partial" "$cache/x/$package"
}

rm -rf "$out/originals" "$out/levels" "$out/measure" "$out/logs"
mkdir -p "$out/originals" "$out/levels" "$out/measure" "$out/logs"
: >"$out/models.tsv"
: >"$out/runs.tsv"

echo "Preparing the originals in $out/originals"
for entry in "${real_models[@]}"; do
    IFS='|' read -r name package path converter animation <<<"$entry"
    fetch_package "$package"
    source_file="$cache/x/$package/$path"
    [[ -f $source_file ]] || { echo "$package has no $path" >&2; exit 1; }
    original="$out/originals/$name.glb"
    if [[ $converter == iqm ]]; then
        "$py" "$helpers/iqm2glb.py" "$source_file" "$original" "$cache/x/$package/$animation" ||
            { echo "could not convert $path" >&2; exit 1; }
        how="iqm2glb.py, animation $(basename "$animation")"
    else
        assimp export "$source_file" "$original" -fglb2 >"$out/logs/$name.assimp.log" 2>&1 ||
            { echo "assimp could not convert $path: $(tail -n 1 "$out/logs/$name.assimp.log")" >&2; exit 1; }
        how="assimp export"
    fi
    printf '%s\t%s\t%s\t%s\n' "$name" "$package" "$path" "$how" >>"$out/models.tsv"
done
if [[ -n ${generated_models// /} ]]; then
    # shellcheck disable=SC2086 # one word per model
    "$py" "$helpers/gen_models.py" "$out/originals" $generated_models || { echo "could not generate the test characters" >&2; exit 1; }
fi
for name in $generated_models; do
    printf '%s\t%s\t%s\t%s\n' "$name" "generated" "gen_models.py" "written as GLB" >>"$out/models.tsv"
done

# run_tool TOOL RATIO IN OUT LOG: the tool's command for one level.
run_tool() {
    local name=$1 ratio=$2 in=$3 level=$4 log=$5
    case $name in
    tool) "$tool" --ratio "$ratio" "$in" "$level" ;;
    tool-*)
        local variant args
        for variant in "${variants[@]}"; do
            if [[ ${variant%%=*} == "$name" ]]; then args=${variant#*=}; fi
        done
        # shellcheck disable=SC2086 # the variant's arguments, one word each
        "$tool" $args --ratio "$ratio" "$in" "$level" ;;
    blender) blender -b --factory-startup --python-exit-code 1 -P "$helpers/blender_decimate.py" -- "$in" "$level" "$ratio" ;;
    gltfpack) gltfpack -i "$in" -o "$level" -si "$ratio" -noq -kn ;;
    gltf-transform) "$gltf_transform" simplify "$in" "$level" --ratio "$ratio" --error 1 ;;
    esac >"$log" 2>&1
}

while IFS=$'\t' read -r name _; do
    original="$out/originals/$name.glb"
    mkdir -p "$out/levels/$name"
    for ratio in $ratios; do
        for t in $tools; do
            level="$out/levels/$name/$t-$ratio.glb"
            log="$out/logs/$name.$t-$ratio.log"
            echo "  $name: $t at $ratio"
            start=$(date +%s%N)
            status=0
            run_tool "$t" "$ratio" "$original" "$level" "$log" || status=$?
            end=$(date +%s%N)
            if [[ $status -eq 0 && ! -s $level ]]; then status=125; echo "wrote no $level" >>"$log"; fi
            last=$(grep -v '^\s*$' "$log" | tail -n 1 | tr '\t' ' ' || true)
            printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$t" "$ratio" \
                "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')" \
                "$status" "$level" "$last" >>"$out/runs.tsv"
        done
    done
done <"$out/models.tsv"

echo "Measuring"
failed=0
while IFS=$'\t' read -r name _; do
    levels=()
    while IFS=$'\t' read -r model _ _ _ status level _; do
        if [[ $model == "$name" && $status -eq 0 ]]; then levels+=("$level"); fi
    done <"$out/runs.tsv"
    if [[ ${#levels[@]} -eq 0 ]]; then
        echo '{"error": "no tool wrote a level"}' >"$out/measure/$name.json"
        continue
    fi
    echo "  $name: ${#levels[@]} levels"
    (cd "$helpers" && "$py" measure.py --jobs "$(nproc)" "$out/originals/$name.glb" "${levels[@]}" \
        >"$out/measure/$name.json" 2>"$out/logs/$name.measure.log") ||
        { failed=1; echo "measuring $name failed: $(tail -n 1 "$out/logs/$name.measure.log")" >&2; }
done <"$out/models.tsv"

echo
"$py" "$helpers/report.py" "$out" || { echo "report.py could not write the tables" >&2; exit 1; }
echo
echo "Tables in $out/quality.md, figures in $out/quality.json"
# A tool's failure is a figure of the table; a measurement that failed is ours.
[[ $failed -eq 0 ]] || { echo "some measurements failed; their rows say so" >&2; exit 1; }

#!/usr/bin/env bash
# Runs one qova-lod-mesh over the test fixtures and a few real character
# models with a fixed set of options and keeps everything each run leaves, so
# that two builds (before and after a change meant to keep behaviour) can be
# compared byte for byte.
#
# usage: scripts/compare_runs.sh --tool PATH --out DIR [--models DIR] [--fixtures PATH] [--keep-work]
#        scripts/compare_runs.sh --compare BEFORE_DIR AFTER_DIR
#   --tool PATH      the qova-lod-mesh to run (its filter: the one beside it)
#   --out DIR        where the results go: DIR/CASE/ holds command, stdout, stderr,
#                    status, report.json (when written) and out/ (every file the
#                    run wrote: OUTPUT, side files, split levels, the preview)
#   --models DIR     cache of the Debian game data packages the real models come
#                    from (default /tmp/qova-real-models); a package missing from
#                    it is fetched with apt-get download and unpacked with
#                    dpkg-deb -x, never installed
#   --fixtures PATH  the fixture writer (default build/bin/qova-lod-fixtures)
#   --keep-work      keep DIR/work, the scratch folders the runs ran in
#   --compare        compares two result folders: one line per differing file,
#                    then "N cases, all identical" or "N cases, M differ";
#                    exit status 0 when identical, 1 when not
#
# Each case runs with its scratch folder DIR/work/CASE as the working folder
# and relative arguments (in/..., out/..., report.json). The tool still
# prints some paths absolute; that scratch folder's path is written as <work>
# in the kept lines and reports, and the tool's own folder as <tool-dir>.
# Timing figures are masked the same way in lines and reports: "12.3 ms" ->
# "<ms>", "0.25 s" -> "<s>", "24.83 files a second" -> "<rate> files a
# second", JSON "seconds": N -> 0. The random part of the staging folders'
# names (.qova-lod-mesh-XXXXXX, in lines about them) is masked as <staging>.
# In the kept copies of written files, the
# export time COLLADA and FBX files carry is masked as "(time)", and the
# bytes of a glTF buffer that no buffer view covers are zeroed (see
# zero_bytes_outside_views). Nothing else is changed, except that a folder
# run's lines are kept sorted: it prints each file's line when that file is
# done, so with more than one job their order is the order the files
# happened to finish in.
set -uo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly kMarker=.qova-compare-runs
readonly kFolderCasePrefix=folder-

# The real models: result name, Debian package, path inside the package,
# and (for a Quake 3 .pk3 archive) the member inside that archive.
readonly kRealModels=(
    "minetest-character|minetest-data|usr/share/games/minetest/games/minetest_game/mods/player_api/models/character.b3d|"
    "armor-character|minetest-mod-3d-armor|usr/share/games/minetest/mods/3d_armor/3d_armor/models/3d_armor_character.b3d|"
    "maidroid|minetest-mod-maidroid|usr/share/games/minetest/mods/maidroid/maidroid/models/maidroid.b3d|"
    "sarge-upper|openarena-data|usr/share/games/openarena/baseoa/pak0.pk3|models/players/sarge/upper.md3"
    "sorceress-lower|openarena-data|usr/share/games/openarena/baseoa/pak0.pk3|models/players/sorceress/lower.md3"
)

usage() {
    sed -n '7,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

fail() {
    echo "compare_runs: $*" >&2
    exit 1
}

# --- comparing two result folders ---------------------------------------

compare_results() {
    local before=$1 after=$2
    [[ -d $before ]] || fail "$before is not a folder"
    [[ -d $after ]] || fail "$after is not a folder"
    local -A cases=() differing=()
    local path case
    # Every file either side holds, as a path relative to its result folder.
    while IFS= read -r -d '' path; do
        case=${path%%/*}
        [[ $case == work || $case == "$kMarker" ]] && continue
        cases[$case]=1
        if [[ ! -e $before/$path || -d $before/$path ]]; then
            echo "only in $after: $path"
        elif [[ ! -e $after/$path || -d $after/$path ]]; then
            echo "only in $before: $path"
        elif ! cmp -s "$before/$path" "$after/$path"; then
            echo "differs: $path"
        else
            continue
        fi
        differing[$case]=1
    done < <( (cd "$before" && find . -mindepth 1 \( -type f -o -type l \) -printf '%P\0';
               cd "$after" && find . -mindepth 1 \( -type f -o -type l \) -printf '%P\0') | sort -zu)
    # Case folders with nothing in them still count as cases.
    while IFS= read -r -d '' case; do
        [[ $case == work ]] || cases[$case]=1
    done < <( (cd "$before" && find . -mindepth 1 -maxdepth 1 -type d -printf '%P\0';
               cd "$after" && find . -mindepth 1 -maxdepth 1 -type d -printf '%P\0') | sort -zu)
    local total=${#cases[@]} differ=${#differing[@]}
    if [[ $differ -eq 0 ]]; then
        echo "$total cases, all identical"
        return 0
    fi
    echo "$total cases, $differ differ"
    return 1
}

# --- masking ---------------------------------------------------------------

# A literal string as an extended regular expression.
regex_literal() {
    printf '%s' "$1" | sed 's/[][\.*^$/#&+?(){}|]/\\&/g'
}

# Reads a run's text on stdin and writes it with the scratch path and the
# timing figures masked. $1: the scratch folder.
mask_text() {
    local work=$1 physical
    physical=$(cd "$work" && pwd -P)
    sed -E -e "s#$(regex_literal "$physical")#<work>#g" -e "s#$(regex_literal "$work")#<work>#g" \
        -e "s#$(regex_literal "$tool_dir")#<tool-dir>#g" \
        -e 's/\.qova-lod-mesh-[A-Za-z0-9]{6}/.qova-lod-mesh-<staging>/g' \
        -e 's/[0-9]+\.[0-9]+ ms\b/<ms>/g' \
        -e 's/[0-9]+\.[0-9]+ s\b/<s>/g' \
        -e 's/[0-9]+(\.[0-9]+)? files a second/<rate> files a second/g' \
        -e 's/"seconds": -?[0-9][0-9.eE+-]*/"seconds": 0/g'
}

# Exporters that stamp the time they ran: COLLADA's <created> and
# <modified>, FBX's CreationTimeStamp block. Masked in the kept copies of
# the written files (not in the scratch folder), like the tool's timings.
mask_export_times() {
    local file=$1
    case $file in
    *.dae) sed -E -i 's#<(created|modified)>[^<]*</(created|modified)>#<\1>(time)</\2>#' "$file" ;;
    *.fbx) sed -E -i '/^\tCreationTimeStamp:/,/^\t\}/s/^(\t+(Year|Month|Day|Hour|Minute|Second|Millisecond): )[0-9]+$/\1(time)/' "$file" ;;
    esac
}

# assimp's glTF exporter leaves the bytes after a skin's JOINTS_0 view
# unwritten (the view is sized for 16-bit joints, the space for floats), so
# a skinned model written through assimp holds whatever memory held. Those
# bytes belong to no buffer view and no reader sees them; they are zeroed in
# the kept copies of .glb files and of the buffers a .gltf names.
zero_bytes_outside_views() {
    python3 - "$1" <<'PYTHON'
import json, os, struct, sys

def covered(views, buffer_index, size):
    mask = bytearray(size)
    for view in views:
        if view.get("buffer", 0) == buffer_index:
            start = view.get("byteOffset", 0)
            end = min(size, start + view.get("byteLength", 0))
            mask[start:end] = b"\x01" * max(0, end - start)
    return mask

def zeroed(data, mask):
    return bytes(b if keep else 0 for b, keep in zip(data, mask)) + data[len(mask):]

path = sys.argv[1]
with open(path, "rb") as f:
    data = f.read()
if path.endswith(".glb"):
    if len(data) < 20 or data[:4] != b"glTF":
        sys.exit(0)
    json_length, = struct.unpack_from("<I", data, 12)
    document = json.loads(data[20:20 + json_length])
    bin_start = 20 + json_length + 8
    if bin_start > len(data):
        sys.exit(0)
    chunk = data[bin_start:]
    with open(path, "wb") as f:
        f.write(data[:bin_start] + zeroed(chunk, covered(document.get("bufferViews", []), 0, len(chunk))))
else:
    document = json.loads(data)
    for index, buffer in enumerate(document.get("buffers", [])):
        uri = buffer.get("uri", "")
        if not uri or uri.startswith("data:") or "/" in uri or uri.startswith("."):
            continue
        side = os.path.join(os.path.dirname(path), uri)
        if not os.path.isfile(side):
            continue
        with open(side, "rb") as f:
            bytes_ = f.read()
        with open(side, "wb") as f:
            f.write(zeroed(bytes_, covered(document.get("bufferViews", []), index, len(bytes_))))
PYTHON
}

mask_written_files() {
    local file
    while IFS= read -r -d '' file; do
        case $file in
        *.dae | *.fbx) mask_export_times "$file" ;;
        *.glb | *.gltf) zero_bytes_outside_views "$file" || fail "cannot read $file as glTF" ;;
        esac
    done < <(find "$1" -type f -print0)
}

# --- the models ------------------------------------------------------------

# Unpacks PACKAGE into the cache, fetching its .deb first when the cache has none.
ensure_package() {
    local package=$1
    [[ -d $models/$package/usr ]] && return 0
    mkdir -p "$models/debs" || return 1
    local deb
    deb=$(find "$models/debs" -maxdepth 1 -name "${package}_*.deb" -print -quit)
    if [[ -z $deb ]]; then
        echo "fetching $package (apt-get download into $models/debs)"
        (cd "$models/debs" && apt-get download "$package" >/dev/null 2>"$models/debs/$package.log") ||
            { echo "compare_runs: apt-get download $package failed: $(tail -n 1 "$models/debs/$package.log")" >&2; return 1; }
        deb=$(find "$models/debs" -maxdepth 1 -name "${package}_*.deb" -print -quit)
        [[ -n $deb ]] || { echo "compare_runs: apt-get download $package left no .deb" >&2; return 1; }
        rm -f "$models/debs/$package.log"
    fi
    # Unpacked into a temporary folder first, so that a cut-short unpack is not taken for a cached one.
    rm -rf "$models/$package.partial" "$models/$package"
    dpkg-deb -x "$deb" "$models/$package.partial" &&
        mv "$models/$package.partial" "$models/$package" ||
        { echo "compare_runs: dpkg-deb -x $deb failed" >&2; return 1; }
}

# Prints the cached file of one model entry, unpacking what it needs.
real_model_file() {
    local package=$1 path=$2 member=$3
    ensure_package "$package" >&2 || return 1
    local file=$models/$package/$path
    [[ -f $file ]] || { echo "compare_runs: $package has no $path" >&2; return 1; }
    if [[ -n $member ]]; then
        local extracted=$models/$package/pk3/$member
        if [[ ! -f $extracted ]]; then
            command -v unzip >/dev/null || { echo "compare_runs: unzip is needed for $member" >&2; return 1; }
            mkdir -p "$(dirname "$extracted")" &&
                unzip -p "$file" "$member" >"$extracted.partial" && mv "$extracted.partial" "$extracted" ||
                { rm -f "$extracted.partial"; echo "compare_runs: cannot take $member out of $path" >&2; return 1; }
        fi
        file=$extracted
    fi
    printf '%s\n' "$file"
}

# --- one case --------------------------------------------------------------

# run_case CASE INPUT... -- ARGUMENT...
# Copies each INPUT (a file or a folder) into the scratch folder's in/, runs
# the tool there with the ARGUMENTs (relative to it) and keeps the results.
run_case() {
    local case=$1
    shift
    local inputs=()
    while [[ $1 != -- ]]; do
        inputs+=("$1")
        shift
    done
    shift
    local work=$out/work/$case result=$out/$case
    mkdir -p "$work/in" "$work/out" "$result" || fail "cannot make $work and $result"
    local input
    for input in "${inputs[@]}"; do
        cp -a "$input" "$work/in/" || fail "cannot copy $input into $work/in"
    done
    [[ -n ${prepare:-} ]] && (cd "$work" && eval "$prepare")

    printf '%s\n' "$*" >"$result/command"
    local status=0
    (cd "$work" && exec "$tool" "$@" >"$work/stdout.raw" 2>"$work/stderr.raw" </dev/null) || status=$?
    echo "$status" >"$result/status"
    chmod -R u+rwX "$work/out"

    local order=(cat)
    [[ $case == "$kFolderCasePrefix"* ]] && order=(env LC_ALL=C sort)
    mask_text "$work" <"$work/stdout.raw" | "${order[@]}" >"$result/stdout"
    mask_text "$work" <"$work/stderr.raw" | "${order[@]}" >"$result/stderr"
    [[ -f $work/report.json ]] && mask_text "$work" <"$work/report.json" >"$result/report.json"
    mkdir -p "$result/out" && cp -a "$work/out/." "$result/out/" || fail "cannot keep what $case wrote"
    mask_written_files "$result/out"
    ((case_count++))
}

# The option combinations every model gets. $1: case name stem, $2: the input
# to copy, $3: the input's path under in/, $4: the extension written as the
# model's own format, $5: the other format.
run_model_cases() {
    local name=$1 source=$2 input=in/$3 own=$4 other=$5
    local stem
    stem=$(basename "${3%.*}")
    local chain_other=glb
    [[ $own == glb ]] && chain_other=gltf
    run_case "$name.ratio" "$source" -- --ratio 0.25 --report report.json "$input" "out/$stem.$own"
    run_case "$name.lods" "$source" -- --lods 0.5,0.25 --report report.json "$input" "out/$stem.$own"
    run_case "$name.lods-$chain_other" "$source" -- --lods 0.5,0.25 --report report.json "$input" "out/$stem.$chain_other"
    run_case "$name.split" "$source" -- --lods 0.5,0.25 --split --report report.json "$input" "out/$stem.$own"
    run_case "$name.preview" "$source" -- --preview out/preview.png --report report.json "$input" "out/$stem.$own"
    run_case "$name.to-$other" "$source" -- --ratio 0.5 --report report.json "$input" "out/$stem.$other"
}

run_fixture_cases() {
    local f=$fixtures_dir
    run_model_cases skinned-gltf "$f/skinned" skinned/skinned.gltf gltf obj
    run_model_cases textured-gltf "$f/textured" textured/face.gltf gltf obj
    run_model_cases skinned-glb "$f/glb" glb/skinned.glb glb dae
    run_model_cases points-gltf "$f/shared" shared/halves.gltf gltf obj
    run_model_cases textured-obj "$f/obj" obj/model.obj obj glb
    run_model_cases duplicates-obj "$f/duplicates" duplicates/tripled.obj obj glb
    run_model_cases multi-obj "$f/multi" multi/parts.obj obj ply

    # Failures: each should be one line and nothing at OUTPUT.
    run_case fail.missing-input -- --report report.json in/nothing.gltf out/nothing.glb
    run_case fail.bad-ratio "$f/obj" -- --ratio 0 --report report.json in/obj/model.obj out/model.obj
    run_case fail.unknown-option "$f/obj" -- --bogus --report report.json in/obj/model.obj out/model.obj
    run_case fail.lods-increasing "$f/obj" -- --lods 0.25,0.5 --report report.json in/obj/model.obj out/model.obj
    run_case fail.split-without-lods "$f/obj" -- --split --report report.json in/obj/model.obj out/model.obj
    prepare='echo "a file, not a folder" >out/blocker' \
        run_case fail.output-folder-is-a-file "$f/obj" -- --report report.json in/obj/model.obj out/blocker/model.obj
    # Root writes into a read-only folder anyway; the case is kept so that both
    # runs show what happens for the user running them.
    prepare='mkdir out/locked && chmod 555 out/locked' \
        run_case fail.output-folder-read-only "$f/obj" -- --report report.json in/obj/model.obj out/locked/model.obj
    run_case fail.gltf-1.0 "$f/broken" -- --report report.json in/broken/old.gltf out/old.glb
    run_case fail.cut-glb "$f/broken" -- --report report.json in/broken/cut.glb out/cut.glb
    run_case fail.short-ply "$f/broken" -- --report report.json in/broken/short.ply out/short.ply

    # Folder runs over the fixture tree (one file in it is broken and fails alone).
    run_case "${kFolderCasePrefix}tree" "$f/tree" -- --report report.json in/tree out/tree
    run_case "${kFolderCasePrefix}format-glb" "$f/tree" -- --format glb --report report.json in/tree out/tree
    run_case "${kFolderCasePrefix}split" "$f/tree" -- --lods 0.5,0.25 --split --report report.json in/tree out/tree
}

run_real_model_cases() {
    local entry name package path member file ext
    local first=1
    for entry in "${kRealModels[@]}"; do
        IFS='|' read -r name package path member <<<"$entry"
        file=$(real_model_file "$package" "$path" "$member") || { echo "compare_runs: $name left out" >&2; continue; }
        ext=${file##*.}
        # assimp reads .b3d and .md3 but writes neither: glb is their own format here.
        run_model_cases "$name" "$file" "$(basename "$file")" glb "$([[ $ext == b3d ]] && echo fbx || echo dae)"
        if [[ $first -eq 1 ]]; then
            run_case "fail.no-exporter-$ext" "$file" -- --report report.json "in/$(basename "$file")" "out/model.$ext"
            first=0
        fi
    done
}

# --- a whole run ---------------------------------------------------------

# Makes DIR ready for a run: new, empty, or a former run's results (which are replaced).
prepare_out() {
    if [[ -e $out ]]; then
        [[ -d $out ]] || fail "--out $out is not a folder"
        if [[ -n $(ls -A "$out") && ! -e $out/$kMarker ]]; then
            fail "--out $out holds files this script did not write; name a new or empty folder"
        fi
        chmod -R u+rwX "$out" && find "$out" -mindepth 1 -delete || fail "cannot empty $out"
    fi
    mkdir -p "$out" && touch "$out/$kMarker" || fail "cannot make $out"
    out=$(cd "$out" && pwd)
}

main() {
    local tool="" out="" models=/tmp/qova-real-models fixtures=$repo_root/build/bin/qova-lod-fixtures keep_work=0
    if [[ ${1:-} == --compare ]]; then
        [[ $# -eq 3 ]] || usage
        compare_results "$2" "$3"
        exit
    fi
    while [[ $# -gt 0 ]]; do
        case $1 in
        --tool) tool=${2:-}; shift 2 || usage ;;
        --out) out=${2:-}; shift 2 || usage ;;
        --models) models=${2:-}; shift 2 || usage ;;
        --fixtures) fixtures=${2:-}; shift 2 || usage ;;
        --keep-work) keep_work=1; shift ;;
        *) usage ;;
        esac
    done
    [[ -n $tool && -n $out && -n $models ]] || usage
    [[ -x $tool && -f $tool ]] || fail "--tool $tool is not an executable file"
    [[ -x $fixtures && -f $fixtures ]] || fail "--fixtures $fixtures is not an executable file (build the tests first)"
    tool_dir=$(cd "$(dirname "$tool")" && pwd)
    tool=$tool_dir/$(basename "$tool")
    mkdir -p "$models" || fail "cannot make $models"
    models=$(cd "$models" && pwd)

    local started=$SECONDS
    prepare_out
    fixtures_dir=$out/work/fixtures
    "$fixtures" "$fixtures_dir" || fail "$fixtures could not write the fixtures"
    case_count=0
    prepare=""
    run_fixture_cases
    run_real_model_cases
    [[ $keep_work -eq 1 ]] || { chmod -R u+rwX "$out/work" && rm -rf "$out/work"; }
    echo "$case_count cases in $((SECONDS - started)) s: $out"
}

main "$@"

#!/usr/bin/env bash
# Builds the filter and qova-lod-mesh, then builds a quarter-size LOD of the
# Stanford bunny scan and a before/after picture of it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ensure_build_packages "${mesh_tool_packages[@]}"
configure_and_build "$repo_root/build" -DQOVA_BUILD_TESTS=OFF

out=$repo_root/build/demo
mkdir -p "$out"
mesh=$out/bunny.obj
if [[ ! -f $mesh ]]; then
    # Debian's glmark2-data ships the scan; fetch the package without installing it.
    (cd "$out" && rm -rf glmark2-data && { apt-get download glmark2-data >/dev/null 2>&1 ||
        { [[ $(id -u) -eq 0 ]] && apt-get update -qq && apt-get download glmark2-data >/dev/null 2>&1; }; } &&
        dpkg-deb -x glmark2-data_*.deb glmark2-data &&
        cp glmark2-data/usr/share/glmark2/models/bunny.obj "$mesh" && rm -rf glmark2-data glmark2-data_*.deb) ||
        true
fi
if [[ ! -f $mesh ]]; then
    # Otherwise the smaller bunny from the npm package the build installed.
    echo "(glmark2-data could not be fetched; using the npm package's low-resolution bunny)"
    node -e '
        const b = require(process.argv[1]);
        const lines = b.positions.map(p => "v " + p.join(" ")).concat(b.cells.map(c => "f " + c.map(i => i + 1).join(" ")));
        require("fs").writeFileSync(process.argv[2], lines.join("\n") + "\n");' \
        "$repo_root/build/deps/meshoptimizer/npm/node_modules/bunny" "$mesh"
fi

"$repo_root/build/bin/qova-lod-mesh" --ratio 0.25 --preview "$out/bunny_lod.png" "$mesh" "$out/bunny_lod.obj"
echo "input:   $mesh"
echo "LOD:     $out/bunny_lod.obj"
echo "picture: $out/bunny_lod.png"

#!/usr/bin/env bash
# Builds the filter and the benchmark, then prints the comparison table.
# usage: scripts/bench.sh [--max-vertices N] [--repeat R]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ensure_build_packages /usr/include/gtest/gtest.h:libgtest-dev /usr/include/assimp/Importer.hpp:libassimp-dev /usr/include/png.h:libpng-dev /usr/include/stb/stb_image.h:libstb-dev /usr/include/tiny_gltf.h:libtinygltf-dev /usr/include/nlohmann/json.hpp:nlohmann-json3-dev
configure_and_build "$repo_root/build-bench" -DQOVA_BUILD_TESTS=ON -DQOVA_BUILD_BENCHMARKS=ON
"$repo_root/build-bench/bin/qova-lod-bench" "$@"

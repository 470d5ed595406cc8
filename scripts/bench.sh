#!/usr/bin/env bash
# Builds the filter and the benchmark, then prints the comparison table.
# usage: scripts/bench.sh [--max-vertices N] [--repeat R]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ensure_build_packages /usr/include/gtest/gtest.h:libgtest-dev "${mesh_tool_packages[@]}"
configure_and_build "$repo_root/build-bench" -DQOVA_BUILD_TESTS=ON -DQOVA_BUILD_BENCHMARKS=ON
"$repo_root/build-bench/bin/qova-lod-bench" "$@"

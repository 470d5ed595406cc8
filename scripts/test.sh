#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ensure_build_packages /usr/include/gtest/gtest.h:libgtest-dev
configure_and_build "$repo_root/build" -DQOVA_BUILD_TESTS=ON
cd "$repo_root/build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 900

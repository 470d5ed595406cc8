#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ensure_build_packages /usr/include/gtest/gtest.h:libgtest-dev /usr/include/assimp/Importer.hpp:libassimp-dev /usr/include/png.h:libpng-dev
configure_and_build "$repo_root/build" -DQOVA_BUILD_TESTS=ON
(cd "$repo_root/build" && ctest --output-on-failure --parallel "$(nproc)" --timeout 900)

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer, then a short fuzzing campaign.
configure_and_build "$repo_root/build-sanitize" -DQOVA_BUILD_TESTS=ON -DQOVA_SANITIZE=ON
(cd "$repo_root/build-sanitize" && ctest --output-on-failure --parallel "$(nproc)" --timeout 900)
QOVA_FUZZ_BUILD="$repo_root/build-ci-fuzz" "$repo_root/scripts/fuzz.sh" "${QOVA_FUZZ_SECONDS:-60}"

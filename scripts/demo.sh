#!/usr/bin/env bash
# Builds the filter and runs it once on a generated character mesh.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ensure_build_packages
configure_and_build "$repo_root/build" -DQOVA_BUILD_TESTS=OFF
"$repo_root/build/tools/qova-lod-demo" "$repo_root/build/qova-character-lod"

#!/usr/bin/env bash
# A bounded AFL++ campaign on the filter as it runs for real: arbitrary bytes on
# standard input. Fails when the fuzzer saved any crash or hang.
#
# usage: scripts/fuzz.sh SECONDS [OUTPUT_DIR]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
seconds=${1:?usage: scripts/fuzz.sh SECONDS [OUTPUT_DIR]}
build_root=${QOVA_FUZZ_BUILD:-$repo_root/build-fuzz}
out=${2:-$build_root/findings}

ensure_build_packages afl-fuzz:afl++ clang:clang /usr/include/gtest/gtest.h:libgtest-dev
# Only the seed writer and the filter: the suites build and run everything else.
tools=$build_root/tools
configure_and_build_targets "$tools" qova-lod-fuzz-seeds -DQOVA_BUILD_TESTS=ON -DQOVA_BUILD_MESH_TOOL=OFF
CC=afl-clang-fast CXX=afl-clang-fast++ AFL_QUIET=1 \
    configure_and_build_targets "$build_root/instrumented" qova-character-lod -DQOVA_BUILD_TESTS=OFF -DQOVA_BUILD_MESH_TOOL=OFF

seeds=$build_root/seeds
rm -rf "$seeds" "$out"
mkdir -p "$seeds"
"$tools/bin/qova-lod-fuzz-seeds" "$seeds"

# The filter reserves 8 GiB of address space for the simplifier's sandbox, so no memory limit.
AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 \
    afl-fuzz -i "$seeds" -o "$out" -x "$repo_root/tests/fuzz/lod.dict" -m none -t 5000 -V "$seconds" \
    -- "$build_root/instrumented/bin/qova-character-lod" >"$out.log" 2>&1 ||
    { tail -20 "$out.log" >&2; exit 1; }

stats=$out/default/fuzzer_stats
stat() { sed -n "s/^$1 *: *//p" "$stats"; }
crashes=$(stat saved_crashes)
hangs=$(stat saved_hangs)
echo "fuzz: $(stat execs_done) executions in $(stat run_time) s, $(stat corpus_count) paths, coverage $(stat bitmap_cvg), $crashes crashes, $hangs hangs"
if [[ $crashes != 0 || $hangs != 0 ]]; then
    echo "fuzz: findings are in $out/default/crashes and $out/default/hangs" >&2
    exit 1
fi

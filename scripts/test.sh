#!/usr/bin/env bash
# Builds everything and runs the whole test suite: plainly, then with
# AddressSanitizer and UndefinedBehaviorSanitizer, then a short fuzzing run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ensure_build_packages /usr/include/gtest/gtest.h:libgtest-dev "${mesh_tool_packages[@]}" \
    afl-fuzz:afl++ valgrind:valgrind /usr/bin/python3:python3 \
    /usr/lib/python3/dist-packages/numpy/__init__.py:python3-numpy \
    /usr/lib/python3/dist-packages/pytest/__init__.py:python3-pytest \
    /usr/lib/python3.11/ensurepip/__init__.py:python3-venv /usr/lib/python3/dist-packages/mypy/__init__.py:python3-mypy \
    /usr/lib/python3/dist-packages/distributed/__init__.py:python3-distributed blender:blender chromium:chromium \
    xvfb-run:xvfb

passed=0
failed=0
skipped=0
# run_suite BUILD_DIR [CTEST_ARGS...]: runs its tests and adds them to the totals.
run_suite() {
    local dir=$1 log=$1/ctest.log status=0
    shift
    (cd "$dir" && ctest --output-on-failure --parallel "$(nproc)" --timeout 900 "$@") 2>&1 | tee "$log" || status=$?
    local summary total failures skips
    summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    failures=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
    # ctest counts a skipped test as passed; keep them apart.
    skips=$(grep -cE 'Test +#[0-9]+: .*\*\*\*Skipped' "$log" || true)
    passed=$((passed + ${total:-0} - ${failures:-0} - ${skips:-0}))
    failed=$((failed + ${failures:-0}))
    skipped=$((skipped + ${skips:-0}))
    return "$status"
}

# The summary is the last line however the run ends, a failed build included.
trap 'echo "tests: $passed passed, $failed failed, $skipped skipped"' EXIT

# Every suite runs even when one before it failed; any failure fails the command.
status=0
configure_and_build "$repo_root/build" -DQOVA_BUILD_TESTS=ON
run_suite "$repo_root/build" || status=1

# The sanitizers' C++ at -O1, as they are meant to be used: it halves this
# build's compile time, which on a two-core machine is most of the run.
configure_and_build "$repo_root/build-sanitize" -DQOVA_BUILD_TESTS=ON -DQOVA_SANITIZE=ON \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG"
# The Python package, the Blender add-on and the review page in a browser
# test code the sanitizers do not see; the plain suite runs them.
run_suite "$repo_root/build-sanitize" -E '^(python_client|python_install|blender_addon|ReviewPageInBrowser\..*)$' || status=1

# The fuzzing run counts as one test in the summary.
if QOVA_FUZZ_BUILD="$repo_root/build-ci-fuzz" "$repo_root/scripts/fuzz.sh" "${QOVA_FUZZ_SECONDS:-60}"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    status=1
fi

exit "$status"

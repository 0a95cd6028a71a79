#!/usr/bin/env bash
# Installs what the tests, benchmarks and fuzz targets need (scripts/packages/tests.txt, and
# daemon.txt where scripts/setup.sh has not run; apt is not asked when every package is there),
# builds the tests, the benchmarks and the fuzz targets, and the daemon and its tests once more
# with the address and undefined-behaviour sanitizers (incrementally: a second run rebuilds
# nothing), then runs every test: the fuzz targets side by side, one per core, each for 20 s
# (QUILLANE_FUZZ_SECONDS) from its seed corpus, then the CTest suite, then the CTest suite of
# the sanitized tree (the tests labelled cli; QUILLANE_SANITIZED_LABELS, a CTest label
# expression, chooses others, "." all of them). Prints the output of whatever failed and ends with one line,
# "Tests: N passed, N failed, N skipped" (each fuzz target counts as one test, and a test run in
# both trees twice); exits non-zero when anything failed. QUILLANE_TEST_JOBS sets how many tests
# and fuzz targets run at once (the number of cores by default), and CMAKE_BUILD_PARALLEL_LEVEL
# how many compilers.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_seconds=${QUILLANE_FUZZ_SECONDS:-20}
cores=${QUILLANE_TEST_JOBS:-$(nproc)}

# ---- packages ---------------------------------------------------------------------------------
"$here/scripts/packages/install.sh" daemon tests

# ---- build ------------------------------------------------------------------------------------
# build/ is scripts/setup.sh's tree, made without the tests: they are turned on once.
if ! grep -qx 'QUILLANE_TESTS:BOOL=ON' "$here/build/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLANE_TESTS=ON
fi
cmake --build "$here/build"
# The fuzz targets need clang's libFuzzer and sanitizers: a tree of their own.
if [ ! -f "$here/build-fuzz/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$here/build-fuzz" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DQUILLANE_FUZZ=ON
fi
cmake --build "$here/build-fuzz" --target fuzz_targets
# The daemon, its tests and their helper programs with the address and undefined-behaviour
# sanitizers (clang, no benchmarks): a tree of their own. By default only the tests that drive
# the built daemon from start to stop (the label cli) are built and run there, to keep the whole
# run within its time; QUILLANE_SANITIZED_LABELS=. runs all.
sanitized_labels=${QUILLANE_SANITIZED_LABELS:-cli}
sanitized_targets=()
if [ "$sanitized_labels" = "cli" ]; then
  sanitized_targets=(--target quillane-remote-companion quillane_cli_tests)
fi
if [ ! -f "$here/build-asan/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$here/build-asan" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DQUILLANE_SANITIZE=ON
fi
cmake --build "$here/build-asan" "${sanitized_targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0 skipped=0

# ---- fuzz targets, side by side ---------------------------------------------------------------
# Runs one target from a copy of its seed corpus; its log and exit status stay in $work.
fuzz() {
  local fuzzer=$1 name
  name=$(basename "$fuzzer")
  mkdir -p "$work/$name.corpus"
  if [ -d "$here/fuzz/corpus/$name" ]; then cp -r "$here/fuzz/corpus/$name/." "$work/$name.corpus/"; fi
  local status=0
  "$fuzzer" -max_total_time="$fuzz_seconds" -max_len=65536 -print_final_stats=0 \
    -artifact_prefix="$here/build-fuzz/$name-" "$work/$name.corpus" >"$work/$name.log" 2>&1 ||
    status=$?
  echo "$status" >"$work/$name.status"
}

shopt -s nullglob
fuzzers=("$here"/build-fuzz/*_fuzzer)
echo "fuzzing ${#fuzzers[@]} targets for ${fuzz_seconds}s each, up to $cores at a time"
running=0
for fuzzer in "${fuzzers[@]}"; do
  if [ "$running" -ge "$cores" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz "$fuzzer" &
  running=$((running + 1))
done
wait || true
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  if [ "$(cat "$work/$name.status" 2>/dev/null || echo 1)" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "---- fuzz target $name failed (its input is kept in build-fuzz/$name-*); the end of its output:"
    tail -n 60 "$work/$name.log" || true
  fi
done

# ---- the CTest suites ------------------------------------------------------------------------
# Runs a tree's suite with `ctest` and the extra arguments given, then adds its counts to the
# totals.
suite() {
  local tree=$1 report="$work/$(basename "$1").xml" status=0
  shift
  ctest --test-dir "$tree" --output-on-failure -j "$cores" --timeout 300 \
    --output-junit "$report" "$@" || status=$?
  # The counts of the suite's report: its first element carries them as attributes.
  count() { grep -o -m1 "[[:space:]]$1=\"[0-9]*\"" "$report" | grep -o '[0-9]*' || echo 0; }
  if [ -f "$report" ]; then
    local total failures skips
    total=$(count tests)
    failures=$(count failures)
    skips=$(( $(count skipped) + $(count disabled) ))
    # A run that failed without a failed test (a test binary that would not start, say) counts
    # as one failure.
    if [ "$status" -ne 0 ] && [ "$failures" -eq 0 ]; then failures=1; fi
    passed=$((passed + total - failures - skips))
    failed=$((failed + failures))
    skipped=$((skipped + skips))
  elif [ "$status" -ne 0 ]; then
    failed=$((failed + 1))
  fi
}

suite "$here/build"

# Under the sanitizers any report ends its process with a failure: in a test program its test
# fails, and a report of a daemon that a test started fails that test through the test's harness
# (tests/test_support/companion_process.h), even when the test killed the daemon.
echo "the suite once more, under the address and undefined-behaviour sanitizers"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:exitcode=86:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86:${UBSAN_OPTIONS:-}"
suite "$here/build-asan" -L "$sanitized_labels"

echo "Tests: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]

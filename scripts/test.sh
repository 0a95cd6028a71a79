#!/usr/bin/env bash
# Runs every test: each fuzz target briefly (20 s unless QUILLANE_FUZZ_SECONDS says otherwise)
# from its seed corpus, then the CTest suite.
# Expects scripts/setup.sh to have built build/ and build-fuzz/.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_seconds=${QUILLANE_FUZZ_SECONDS:-20}

shopt -s nullglob
for fuzzer in "$here"/build-fuzz/*_fuzzer; do
  name=$(basename "$fuzzer")
  work=$(mktemp -d)
  if [ -d "$here/fuzz/corpus/$name" ]; then cp -r "$here/fuzz/corpus/$name/." "$work/"; fi
  echo "fuzzing $name for ${fuzz_seconds}s"
  "$fuzzer" -max_total_time="$fuzz_seconds" -max_len=65536 -print_final_stats=0 "$work" \
    >"$work.log" 2>&1 || { tail -n 60 "$work.log"; echo "fuzz target $name failed"; exit 1; }
  rm -rf "$work" "$work.log"
done

ctest --test-dir "$here/build" --output-on-failure -j "$(nproc)" --timeout 300

#!/usr/bin/env bash
# Bounded fuzzing: builds the fuzz targets with clang 14, replays the corpus, then fuzzes each
# target for 60 s. Any crash, leak, sanitizer report or timeout fails the step.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZXMGM_FUZZ_BUILD:-build-ci-fuzz}
seconds=${ZXMGM_FUZZ_SECONDS:-60}
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DBUILD_SHARED_LIBS=OFF -DZXMGM_WERROR=ON \
  -DZXMGM_FUZZ=ON -DZXMGM_TESTS=OFF -DZXMGM_CLI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target agent_fuzzer lifetime_fuzzer
ctest --test-dir "$build/fuzz" --output-on-failure -R '^fuzz_corpus_'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in agent_fuzzer lifetime_fuzzer; do
  mkdir -p "$work/$target"
  echo "== fuzzing $target for ${seconds} s"
  # New inputs go to a scratch directory; findings are written there too and shown below.
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=5 -print_final_stats=1 \
      -artifact_prefix="$work/$target-" "$work/$target" "fuzz/corpus/$target" \
      >"$work/$target.log" 2>&1; then
    status=1
    tail -n 60 "$work/$target.log"
    for f in "$work/$target"-*; do [[ -e $f ]] && echo "finding: $f ($(base64 -w0 <"$f"))"; done
  else
    grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::average_exec_per_sec)' \
      "$work/$target.log" || true
  fi
done
exit "$status"

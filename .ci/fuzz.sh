#!/usr/bin/env bash
# Bounded fuzzing: builds the fuzz targets with clang 14, replays the corpus, then fuzzes each
# target for 60 s, as many at once as there are cores. Any crash, leak, sanitizer report or
# timeout fails the step. The targets are those whose corpus ctest replays.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZXMGM_FUZZ_BUILD:-build-ci-fuzz}
seconds=${ZXMGM_FUZZ_SECONDS:-60}
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DBUILD_SHARED_LIBS=OFF -DZXMGM_WERROR=ON \
  -DZXMGM_FUZZ=ON -DZXMGM_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target zxmgm_fuzz_targets
ctest --test-dir "$build/fuzz" --output-on-failure -R '^fuzz_corpus_'
mapfile -t targets < <(ctest --test-dir "$build/fuzz" -N -R '^fuzz_corpus_' |
  sed -n 's/^ *Test *#[0-9]*: fuzz_corpus_//p')
((${#targets[@]})) || { echo "no fuzz targets found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export build seconds work
# One target: new inputs go to a scratch directory; findings are written there too and shown.
fuzz_one() {
  local target=$1
  mkdir -p "$work/$target"
  # A target with a dictionary of its input's tokens (fuzz/TARGET.dict) gets it.
  local dict=()
  [[ -f fuzz/$target.dict ]] && dict=(-dict="fuzz/$target.dict")
  if ! "$build/fuzz/$target" "${dict[@]}" -max_total_time="$seconds" -timeout=5 -print_final_stats=1 \
      -artifact_prefix="$work/$target-" "$work/$target" "fuzz/corpus/$target" \
      >"$work/$target.log" 2>&1; then
    echo "== $target: FAILED"
    tail -n 60 "$work/$target.log"
    for f in "$work/$target"-*; do [[ -e $f ]] && echo "finding: $f ($(base64 -w0 <"$f"))"; done
    return 1
  fi
  echo "== $target: $(grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' \
    "$work/$target.log" | tr '\n' ' ')"
}
export -f fuzz_one
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'fuzz_one "$1"' sh {}

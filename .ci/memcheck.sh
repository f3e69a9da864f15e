#!/usr/bin/env bash
# Runs every unit-test binary, and every fuzz target over its corpus, under valgrind's memcheck:
# no error and no byte definitely or indirectly lost. The tree is built without sanitizers and
# with DWARF 4, which valgrind reads.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZXMGM_MEMCHECK_BUILD:-build-ci-memcheck}
cmake -S . -B "$build" -DZXMGM_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DZXMGM_FUZZ=OFF \
  -DCMAKE_CXX_FLAGS="-gdwarf-4"
cmake --build "$build" -j "$(nproc)"
# A Debug library exports its API only, as the Release one of the test step does.
ctest --test-dir "$build" --output-on-failure -R '^exports\.'

# The unit-test binaries: one per test folder, named zxmgm_<folder>_tests (the console
# end-to-end tests and the fuzz targets are not among them).
mapfile -t binaries < <(find "$build/tests" -type f -perm -u+x -name 'zxmgm_*_tests' | sort)
if ((${#binaries[@]} == 0)); then
  echo "no unit-test binaries found" >&2
  exit 1
fi

failed=$build/memcheck.failed
: >"$failed"
# One valgrind per binary, as many at once as there are cores; valgrind's exit code is 1 on any
# error or definite/indirect leak, and the test's own on a failing test. Test binaries that
# replace operator new to make allocations fail keep their own (nouserintercepts); their
# blocks still come from malloc, which memcheck watches.
printf '%s\n' "${binaries[@]}" | xargs -P "$(nproc)" -I{} sh -c '
  valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --track-origins=yes --soname-synonyms=somalloc=nouserintercepts \
    --quiet "$1" --gtest_brief=1 \
    >"$1.memcheck.log" 2>&1 || echo "$1" >>"$2"' sh {} "$failed"

# The fuzz targets, built with their plain replay main here, run over their corpus.
mapfile -t replays < <(find "$build/fuzz" -maxdepth 1 -type f -perm -u+x -name '*_fuzzer' | sort)
if ((${#replays[@]} == 0)); then
  echo "no corpus replay binaries found" >&2
  exit 1
fi
printf '%s\n' "${replays[@]}" | xargs -P "$(nproc)" -I{} sh -c '
  valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --track-origins=yes --quiet \
    "$1" "fuzz/corpus/$(basename "$1")" >"$1.memcheck.log" 2>&1 || echo "$1" >>"$2"' sh {} "$failed"
binaries+=("${replays[@]}")

for binary in "${binaries[@]}"; do
  if grep -qxF "$binary" "$failed"; then
    echo "== $(basename "$binary"): FAILED under memcheck"
    tail -n 40 "$binary.memcheck.log"
  else
    echo "== $(basename "$binary"): clean"
  fi
done
[[ ! -s $failed ]]

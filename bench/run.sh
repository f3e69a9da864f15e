#!/bin/sh
# Builds the benchmarks (Release) and runs them; the table of medians comes last.
#   bench/run.sh [build-dir] [benchmark options...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
[ $# -gt 0 ] && shift
cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=Release -DZXMGM_BENCH=ON >/dev/null
cmake --build "$build" --target zxmgm_bench -j 8 >/dev/null
exec "$build/bench/zxmgm_bench" --benchmark_repetitions=5 --benchmark_min_time=0.2 \
  --benchmark_display_aggregates_only=true "$@"

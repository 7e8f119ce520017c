#!/usr/bin/env bash
# Runs every micro-benchmark, then the side-by-side load comparison with nginx
# (bench/load/compare.py), which ends with the table of figures.
# Usage: bench/run.sh [build-dir]
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."

for bench in "$build_dir"/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench" --benchmark_min_time=0.5
done

echo "== load comparison with nginx"
python3 bench/load/compare.py "$build_dir"

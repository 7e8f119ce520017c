#!/usr/bin/env bash
# Runs every micro-benchmark and then the load scripts. Usage: bench/run.sh [build-dir]
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."

for bench in "$build_dir"/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench" --benchmark_min_time=0.5
done

for script in bench/load_*.sh; do
  [[ -x "$script" ]] || continue
  echo "== $(basename "$script")"
  "$script" "$build_dir"
done

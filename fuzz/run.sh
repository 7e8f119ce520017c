#!/usr/bin/env bash
# Runs the libFuzzer targets built in a fuzz build directory.
#   fuzz/run.sh <build-dir> replay          each target once over its seed corpus (regressions)
#   fuzz/run.sh <build-dir> fuzz <seconds>  each target for <seconds>, starting from its corpus
# New inputs a run finds go to <build-dir>/fuzz-corpus/<target>; a crash, leak, timeout or
# out-of-memory input goes to <build-dir>/fuzz-artifacts/ and fails the run. Copy such an input
# into fuzz/<target>/corpus once its cause is fixed, so that every later run replays it.
# FUZZ_TARGETS (space-separated names) limits the run to some targets; FUZZ_RUNS, when set, also
# ends each fuzz run after that many executions.
set -euo pipefail

build_dir=$(realpath "$1")
mode=$2
seconds=${3:-60}
here=$(cd "$(dirname "$0")" && pwd)

targets=${FUZZ_TARGETS:-}
if [[ -z "$targets" ]]; then
  for dir in "$here"/*/; do
    name=$(basename "$dir")
    [[ -f "$dir/${name}_fuzz.cpp" ]] && targets+=" $name"
  done
fi

# Leaks are findings too; a single input may use at most 2 GB and 10 s.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
common=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048)

mkdir -p "$build_dir/fuzz-artifacts" "$build_dir/fuzz-logs"
failed=()
for name in $targets; do
  binary="$build_dir/fuzz/fuzz_$name"
  seeds="$here/$name/corpus"
  log="$build_dir/fuzz-logs/$name.log"
  args=("${common[@]}" -artifact_prefix="$build_dir/fuzz-artifacts/$name-")
  case "$mode" in
    replay)
      echo "== $name: replaying $(ls "$seeds" | wc -l) corpus inputs"
      args+=("$seeds"/*)
      ;;
    fuzz)
      echo "== $name: fuzzing for ${seconds}s"
      mkdir -p "$build_dir/fuzz-corpus/$name"
      [[ -f "$here/$name/$name.dict" ]] && args+=(-dict="$here/$name/$name.dict")
      args+=(-max_total_time="$seconds" -print_final_stats=1)
      [[ -n "${FUZZ_RUNS:-}" ]] && args+=(-runs="$FUZZ_RUNS")
      args+=("$build_dir/fuzz-corpus/$name" "$seeds")
      ;;
    *)
      echo "usage: $0 <build-dir> replay|fuzz [seconds]" >&2
      exit 2
      ;;
  esac
  if "$binary" "${args[@]}" >"$log" 2>&1; then
    grep -E '^#[0-9]+ +DONE|^stat::(number_of_executed_units|peak_rss_mb)|^Executed' "$log" | tail -n 4 || true
  else
    echo "!! $name failed; the end of $log:"
    tail -n 60 "$log"
    failed+=("$name")
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz targets with findings: ${failed[*]} (inputs in $build_dir/fuzz-artifacts/)" >&2
  exit 1
fi

#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build folder for a bounded time, from its seeds in
# fuzz/corpus/NAME/, two at a time: fuzz/run.sh BUILD_DIR [SECONDS_EACH] [TARGET...]
# New inputs go to a scratch folder, never into the repository. Exits non-zero when any
# target crashed, leaked, hung or ran out of memory; the input that did it is kept in
# BUILD_DIR/fuzz/findings/NAME/ and its report in BUILD_DIR/fuzz/logs/NAME.log.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-20}
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$top"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local target=$1 name=${1%_fuzz}
  local scratch="$build/fuzz/scratch/$name" findings="$build/fuzz/findings/$name"
  rm -rf "$scratch" "$findings"
  mkdir -p "$scratch" "$findings" "$build/fuzz/logs"
  # A fixed seed keeps a run repeatable; the time-outs catch hangs and runaway inputs.
  if "$build/fuzz/$target" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" \
       "$scratch" "$top/fuzz/corpus/$name" >"$build/fuzz/logs/$name.log" 2>&1; then
    echo "fuzz $name: $(grep -E '^stat::number_of_executed_units' "$build/fuzz/logs/$name.log" |
                        awk '{print $2}') runs, no failure"
  else
    echo "fuzz $name: FAILED; input in $findings, report in $build/fuzz/logs/$name.log"
    grep -E 'ERROR|SUMMARY|property failed|runtime error' "$build/fuzz/logs/$name.log" | head -5
    return 1
  fi
}

failed=0
pids=()
for target in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/$target" ]; then
    echo "fuzz: $build/fuzz/$target is missing; build the nuv_fuzz target first." >&2
    exit 2
  fi
  run_one "$target" &
  pids+=($!)
  if [ ${#pids[@]} -ge 2 ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed

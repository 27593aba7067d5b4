#!/usr/bin/env bash
# Runs the fuzz targets of a build for a number of seconds each and fails
# when any of them finds a crash, a sanitizer report, a leak or an input
# that runs longer than 10 seconds.
#
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]     (default: every target)
#   FUZZ_PARALLEL=1   run the targets at once instead of one after another
#   FUZZ_NICE=N       run them under nice -n N
#
# New inputs go to BUILD_DIR/fuzz-corpus/TARGET, beside the seeds of
# fuzz/corpus/TARGET; findings to BUILD_DIR/fuzz-findings, logs to
# BUILD_DIR/fuzz-logs.  A line per target gives its executions.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "$1" && pwd)
seconds=$2
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(dictionary engine_files users program vlcdb exec)
fi
mkdir -p "$build/fuzz-logs" "$build/fuzz-findings"
# The boards the targets lay out go to memory when the system has it: the
# closes sync every written file, and a disk makes that the cost of a run.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

run_one() {
  local t=$1
  local corpus="$build/fuzz-corpus/$t"
  mkdir -p "$corpus"
  nice -n "${FUZZ_NICE:-0}" "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
    -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-findings/$t-" \
    "$corpus" "$root/fuzz/corpus/$t" >"$build/fuzz-logs/$t.log" 2>&1
}

pids=()
status=0
for t in "${targets[@]}"; do
  if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
    run_one "$t" &
    pids+=($!)
  else
    run_one "$t" || true
  fi
done
for p in "${pids[@]}"; do wait "$p" || true; done

for t in "${targets[@]}"; do
  log="$build/fuzz-logs/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if grep -qE '^==[0-9]+== ?ERROR|^SUMMARY: |ERROR: libFuzzer|Test unit written|left the board' "$log" ||
     [ -z "$runs" ]; then
    echo "fuzz_$t: FAILED after ${runs:-?} runs; see $log"
    grep -E 'ERROR|SUMMARY|Test unit written|left the board' "$log" | head -5
    status=1
  else
    echo "fuzz_$t: ${runs} runs, nothing found"
  fi
done
exit $status

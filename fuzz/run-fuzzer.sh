#!/usr/bin/env bash
# Runs one fuzz target on its seed corpus for a while and says what it reached.
# usage: run-fuzzer.sh BINARY SEED_DIR WORK_DIR SECONDS [LIBFUZZER_OPTION...]
# BOARDID_FUZZ_SECONDS in the environment overrides SECONDS; the options after it are the
# target's own (FUZZ_OPTIONS_<target> in fuzz/CMakeLists.txt), such as a larger -max_len. New
# inputs go to WORK_DIR (the seeds stay as they are); a crash, hang or leak leaves its input in
# WORK_DIR.artifacts/ and fails the run.
set -uo pipefail
binary=$1 seeds=$2 work=$3
seconds=${BOARDID_FUZZ_SECONDS:-$4}
shift 4
name=$(basename "$binary")
mkdir -p "$work" "$work.artifacts"
log="$work.log"

# Pool leaks are the simulator's to find (every target checks its live blocks after each input).
# libFuzzer's own leak check would scan the host heap after every input in which the simulator
# kept freed blocks in its quarantine, which is nearly every one: it is left off.
"$binary" -max_total_time="$seconds" -timeout=20 -detect_leaks=0 -print_final_stats=1 \
  -artifact_prefix="$work.artifacts/" "$@" "$work" "$seeds" >"$log" 2>&1
status=$?

# The last status line carries the coverage and corpus; the final stats the executions.
last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
echo "$name: ${seconds}s, ${runs:-?} executions (${speed:-?}/s); last: ${last:-none}" | tee "$work.summary"
if [[ $status -ne 0 ]]; then
  echo "$name: FAILED (exit $status); log $log, artifacts in $work.artifacts/" | tee -a "$work.summary"
  grep -E -A40 '==fuzz==|ERROR: |runtime error|SUMMARY' "$log" | head -n 80
  exit 1
fi

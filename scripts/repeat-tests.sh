#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the whole test suite of one preset N times in a row at full
# parallelism and stops at the first run that fails, naming it and its failed
# tests: a test that fails only now and then shows here.
#
# Usage: bash scripts/repeat-tests.sh PRESET N [CTEST-ARGS...]
#   PRESET: dev, asan, tsan or release; CTEST-ARGS are passed on to ctest,
#   e.g. -R NAME-PATTERN or -E NAME-PATTERN.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ] || ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash scripts/repeat-tests.sh PRESET N [CTEST-ARGS...]" >&2
  exit 64
fi
preset=$1
runs=$2
shift 2
jobs=$(nproc)

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
log_dir=$(mktemp -d "${TMPDIR:-/tmp}/kavri-repeat-XXXXXX")
for run in $(seq 1 "$runs"); do
  log="$log_dir/run-$run.log"
  start=$SECONDS
  if ctest --preset "$preset" -j "$jobs" "$@" >"$log" 2>&1; then
    echo "run $run of $runs: passed in $((SECONDS - start)) s"
  else
    echo "run $run of $runs: FAILED after $((SECONDS - start)) s; the whole output is in $log"
    sed -n '/The following tests FAILED/,$p' "$log"
    exit 1
  fi
done
rm -rf "$log_dir"
echo "all $runs runs of $preset passed"

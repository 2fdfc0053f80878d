#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the bench preset and prints every figure beside a reference
# measured in the same run, with the ratio (figure / reference): the core
# alone, one polling pass on the platform layer, then a client of the
# library under a private simulator, once per transport. A simulator that
# has no --transport option (it exits with status 64 or 2 on it) is run
# with its only transport, the socket, and the shared-memory rows say so.
#
# Usage: bash bench/run.sh [DIR]
# Also writes the table (table.md), the series behind its pictures
# (series.tsv) and the pictures (latency.svg, throughput.svg, drawn by
# bench/figures.py with matplotlib) to DIR, build/bench/figures by default.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench/figures}
mkdir -p "$out"
out=$(cd "$out" && pwd)
bash scripts/install-deps.sh --tests >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench -j 6 --target core_figures platform_figures client_figures kavrimod-sim >/dev/null
bin=build/bench
sim=$bin/sim/kavrimod-sim
window=$((64 << 20))

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
data=$out/series.tsv
rm -f "$data"
{
  $bin/bench/core_figures
  $bin/bench/platform_figures
  for transport in shm socket; do
    status=0
    $sim run --transport "$transport" --max-window-size $window -- true >/dev/null 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then
      $sim run --transport "$transport" --max-window-size $window -- $bin/bench/client_figures "$transport" "$data"
    elif [ "$status" -eq 64 ] || [ "$status" -eq 2 ]; then
      if [ "$transport" = shm ]; then
        printf 'every figure over the shared-memory transport\tn/a (no --transport)\t-\t-\t-\n'
      else
        $sim run --max-window-size $window -- $bin/bench/client_figures socket "$data"
      fi
    else
      echo "bench: kavrimod-sim run --transport $transport fails with status $status" >&2
      exit 1
    fi
  done
  # Debian's interpreter, whose matplotlib install-deps.sh installs.
  /usr/bin/python3 bench/figures.py "$data" "$out"
} | tee "$rows" >/dev/null

{
  echo "| figure | value | reference, same run | reference value | ratio |"
  echo "|---|---|---|---|---|"
  awk -F'\t' '{ printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5 }' "$rows"
} | tee "$out/table.md"
echo "bench: the table and its pictures are in $out" >&2

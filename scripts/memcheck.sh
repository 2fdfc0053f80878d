#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the integration client's scenarios and `kavri --simulate demo` under
# valgrind's memcheck, the simulator and the clients alike: every leak,
# invalid access or use of uninitialised memory fails the run, and the
# report of each failed program is printed. Installs missing Debian packages
# and builds the `dev` preset first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"

build=build/dev
memcheck=(valgrind --quiet --error-exitcode=99 --leak-check=full
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible
  --track-origins=yes --trace-children=yes --child-silent-after-fork=yes)
client=$build/tests/integration/integration_client
work=$(mktemp -d "${TMPDIR:-/tmp}/kavri-memcheck-XXXXXX")
trap 'rm -rf "$work"' EXIT

# check NAME COMMAND...: runs COMMAND under memcheck (its children too), in
# the background; report NAME then tells how it ended.
check() {
  local name=$1
  shift
  { "${memcheck[@]}" "$@" >"$work/$name.log" 2>&1 && echo 0 || echo $?; } >"$work/$name.status" &
}
failed=0
report() {
  local name=$1 status
  status=$(cat "$work/$name.status")
  if [ "$status" -eq 0 ]; then
    echo "memcheck $name: clean"
  else
    echo "memcheck $name: FAILED (status $status)"
    cat "$work/$name.log"
    failed=1
  fi
}

# The programs are independent (each scenario has a simulator of its own), so
# they run at once. The threads scenario takes 100 rounds in place of its
# 2000: each round walks the same paths, and valgrind runs every thread of a
# process in turn.
scenarios=(road "threads 100" wait-across alive)
check demo "$build/tools/kavri/kavri" --simulate demo
for scenario in "${scenarios[@]}"; do
  check "${scenario%% *}" "$build/sim/kavrimod-sim" run -- "$client" $scenario # the scenario, then its arguments
done
KAVRIMOD_DEVICE_DIR="$work/absent" check absent "$client" absent
wait
for name in demo "${scenarios[@]%% *}" absent; do
  report "$name"
done

[ "$failed" -eq 0 ] && echo "==== memcheck: no leaks, no invalid or uninitialised accesses"
exit "$failed"

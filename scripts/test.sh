#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test: the debug build with warnings as
# errors, the same tests under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer, and a 32-bit x86 build (the native target's word
# size and stdcall convention), and a clang build whose thread-safety
# analysis fails on a field used without its lock; then valgrind's memcheck
# over the integration client and the demo, the reference documentation and
# the Debian packages (lintian-clean, the library's ABI that of its baseline,
# installed and used).
# Installs missing Debian packages first.
#
# Most of a test's time goes in waiting (on its programs, a simulator, a
# time-out), so each preset's tests run while the next preset builds, the
# last preset's tests while memcheck, the docs and the packages run, and
# CTest runs twice as many tests at once as there are processors. A preset's
# test output is printed whole when its tests end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --tests

jobs=$(nproc)
test_jobs=$((2 * jobs))
logs=$(mktemp -d "${TMPDIR:-/tmp}/kavri-test-XXXXXX")
tests_pid=""
trap '[ -z "$tests_pid" ] || kill -- "-$tests_pid" 2>/dev/null; rm -rf "$logs"' EXIT

# start_tests PRESET: runs the preset's tests in the background, in a session
# of their own so that a stopped run stops them too.
start_tests() {
  echo "==== $1: tests (in the background)"
  setsid bash -c 'ctest --preset "$1" -j "$2" >"$3" 2>&1 && echo 0 >"$3.status" || echo $? >"$3.status"' \
    tests "$1" "$test_jobs" "$logs/$1" &
  tests_pid=$!
  tests_preset=$1
}
# finish_tests: waits for the tests under way, prints their output, and stops
# the run when any failed.
finish_tests() {
  [ -n "$tests_pid" ] || return 0
  wait "$tests_pid" || true
  tests_pid=""
  echo "==== ${tests_preset}: tests"
  cat "$logs/$tests_preset"
  if [ "$(cat "$logs/$tests_preset.status")" != 0 ]; then
    echo "==== ${tests_preset}: tests FAILED"
    exit 1
  fi
}

for preset in dev asan tsan m32; do
  echo "==== ${preset}: configure, build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  finish_tests
  start_tests "$preset"
done
echo "==== clang-locks: compile with clang's thread-safety analysis, warnings as errors"
cmake --preset clang-locks >/dev/null
cmake --build --preset clang-locks -j "$jobs"
echo "==== memcheck: the integration client's scenarios and the demo, simulator and clients"
bash scripts/memcheck.sh
echo "==== docs: HTML and man3 pages of the header, every Doxygen warning an error"
cmake --build --preset dev --target docs
echo "==== Debian packages: build (and i386 libkavrimod1), lintian, ABI, install into a scratch root, use"
bash scripts/package.sh
finish_tests
echo "==== all presets, memcheck and the packages passed"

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
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --tests

jobs=$(nproc)
for preset in dev asan tsan m32; do
  echo "==== ${preset}: configure, build, test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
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
echo "==== all presets, memcheck and the packages passed"

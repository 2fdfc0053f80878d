#!/usr/bin/env bash
# Builds everything and runs every test: the optimised-with-checks build, then
# the same tests under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, then valgrind's memcheck over the integration client and
# the demo. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
for preset in dev asan tsan; do
  echo "==== ${preset}: configure, build, test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
echo "==== memcheck"
bash scripts/memcheck.sh
echo "==== all presets and memcheck passed"

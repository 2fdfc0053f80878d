#!/usr/bin/env bash
# Builds everything and runs every test: the optimised-with-checks build, then
# the same tests under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer; then the reference documentation. Installs missing Debian
# packages first.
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
echo "==== docs: HTML and man3 pages of the header, every Doxygen warning an error"
cmake --build --preset dev --target docs
echo "==== all presets passed"

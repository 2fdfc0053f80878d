#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages Kavrimod needs, when any of them is missing.
# Safe to run again.
#
#   scripts/install-deps.sh           what building the library, the simulator
#                                     and the tool needs, and building clients
#                                     against them (the main job, scripts/demo.sh)
#   scripts/install-deps.sh --tests   that, and what the tests, the 32-bit build,
#                                     the Python package, the reference docs, the
#                                     Debian packages, the benchmarks and the
#                                     fuzzers need (scripts/test.sh)
set -euo pipefail

BUILD_PACKAGES="build-essential cmake ninja-build pkg-config libcli11-dev nlohmann-json3-dev libtomlplusplus-dev libncurses-dev"
TEST_PACKAGES="gcc-multilib g++-multilib lib32ncurses-dev dpkg-dev file debhelper dh-python pybuild-plugin-pyproject python3-all lintian abigail-tools libgtest-dev libgmock-dev googletest libbenchmark-dev python3-matplotlib python3 python3-setuptools python3-wheel python3-pip python3-venv python3-pytest doxygen clang libclang-rt-14-dev valgrind chromium tmux"

case "${1:-}" in
  "") packages=$BUILD_PACKAGES ;;
  --tests) packages="$BUILD_PACKAGES $TEST_PACKAGES" ;;
  *) echo "usage: scripts/install-deps.sh [--tests]" >&2; exit 64 ;;
esac

missing=()
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

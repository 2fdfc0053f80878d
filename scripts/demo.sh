#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The project's main job on a fresh machine: installs the missing Debian
# packages that building needs, builds the library, the simulator and the tool
# (the release preset, as `cmake --install build/release` installs them), and
# walks the demonstration road against a private driver simulator.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
build/release/tools/kavri/kavri --simulate demo
echo
echo "kavri and kavrimod-sim are in build/release; to put them on PATH, with the library, its header and the"
echo "Python package: cmake --install build/release --prefix ~/.local (README.md, \"A first look\")"

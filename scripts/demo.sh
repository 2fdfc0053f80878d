#!/usr/bin/env bash
# The project's main job on a fresh machine: installs missing Debian packages,
# builds the library, the simulator and the tool, and walks the demonstration
# road against a private driver simulator.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target kavri kavrimod-sim
exec build/release/tools/kavri/kavri --simulate demo

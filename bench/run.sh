#!/usr/bin/env bash
# Builds the release preset and reports the benchmark figures: the core
# alone, then requests through the shared library to a private simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target core_bench roundtrip_bench kavrimod-sim
build/release/bench/core_bench "$@"
build/release/sim/kavrimod-sim run -- build/release/bench/roundtrip_bench "$@"

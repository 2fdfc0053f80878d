#!/usr/bin/env bash
# Builds the bench preset (the release build with the benchmarks) and
# reports the benchmark figures: the core alone, then requests through the
# shared library to a private simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target core_bench roundtrip_bench kavrimod-sim
build/bench/bench/core_bench "$@"
build/bench/sim/kavrimod-sim run -- build/bench/bench/roundtrip_bench "$@"

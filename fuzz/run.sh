#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer binaries (the fuzz preset: clang, address and
# undefined sanitizers) and runs each fuzz target for SECONDS (default 60),
# one after the other, from its seed corpus.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# New inputs go to build/fuzz/corpus/TARGET (the seeds in fuzz/corpus/TARGET
# are only read); a crash or broken check is saved as
# build/fuzz/artifacts/TARGET-crash-* and makes the script exit 1 once every
# target has run. Replay one with build/fuzz/fuzz/TARGET_fuzzer FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: fuzz/run.sh [SECONDS] [TARGET...]" >&2; exit 2; }
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(sim_requests sim_messages sim_connection client_transport snapshot_readers)

if ! command -v clang++ >/dev/null; then
  echo "fuzz/run.sh: clang++ not found; scripts/install-deps.sh --tests installs it (clang, libclang-rt-14-dev)" >&2
  exit 1
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"

failed=()
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t" build/fuzz/artifacts
  echo "==== $t: ${seconds}s"
  if ! "build/fuzz/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
       -artifact_prefix="build/fuzz/artifacts/$t-" "build/fuzz/corpus/$t" "fuzz/corpus/$t"; then
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "==== findings in: ${failed[*]} (see build/fuzz/artifacts/)" >&2
  exit 1
fi
echo "==== no findings in ${targets[*]}"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Warnings are errors in the presets that the test command builds, and in no
# build that a user or a distribution configures by hand with flags of their
# own: a compiler, a flag or a library version other than ours may warn where
# ours does not, and must not stop their build. Only configures (no build),
# and reads each configuration's compile commands.
# Usage: warnings_test.sh SOURCE_DIR
set -euo pipefail
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=0
# expect NAME yes|no CMAKE-ARGS...: configures the source tree into a scratch
# directory and checks whether its compile commands carry -Werror.
expect() {
  local name=$1 werror=$2
  shift 2
  cmake -S "$source" -B "$scratch/$name" "$@" -DKAVRI_BUILD_TESTS=OFF -DKAVRI_BUILD_BENCHMARKS=OFF \
    >"$scratch/$name.log" 2>&1 || { cat "$scratch/$name.log"; echo "$name: cannot configure"; exit 1; }
  if grep -q -e ' -Werror ' -e ' -Werror"' "$scratch/$name/compile_commands.json"; then actual=yes; else actual=no; fi
  if [ "$actual" = "$werror" ]; then
    echo "$name: warnings as errors: $actual"
  else
    echo "$name: warnings as errors: $actual, expected $werror"
    failed=1
  fi
}

expect user no -G Ninja
expect packager no -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined"
for preset in release bench; do
  expect "$preset" no --preset "$preset"
done
for preset in dev asan tsan m32 clang-locks; do
  expect "$preset" yes --preset "$preset"
done
exit "$failed"

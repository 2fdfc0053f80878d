#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the ABI of a built libkavrimod.so.1 (its exports, their parameter
# and return types, read from the library's debug info by abigail-tools'
# abidw) with the baseline of its architecture,
# library/abi/libkavrimod.so.1.ARCH.abi (amd64, i386), and fails on any
# difference that abidiff reports: a lost, added or changed export.
# With --write, writes that baseline from the library instead.
# Usage: check_abi.sh [--write] LIBRARY SOURCE_DIR [DEBUG_DIR]
#   DEBUG_DIR  where the library's separate debug info lies (a -dbgsym
#              package's usr/lib/debug); none for a library that carries it
set -euo pipefail
write=false
[ "${1:-}" = --write ] && { write=true; shift; }
library=$1 source=$2 debug=${3:-}
for tool in abidw abidiff; do
  command -v "$tool" >/dev/null || { echo "check_abi: no $tool: install abigail-tools" >&2; exit 1; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The ABI of the public header's declarations only, without what varies
# between builds of the same ABI: file names, the build directory, line
# numbers, DT_NEEDED, numbering of types in reading order. Each
# translation unit's path is kept relative to the source tree.
abidw ${debug:+--debug-info-dir "$debug"} --headers-dir "$source/include" --drop-private-types \
  --exported-interfaces-only --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed \
  --type-id-style hash "$library" |
  sed -E -e "s#path='(\\./|$source/)#path='#" >"$scratch/current.abi"
grep -q '<function-decl' "$scratch/current.abi" ||
  { echo "check_abi: $library has no debug info on its exports: build it with -g" >&2; exit 1; }

architecture=$(sed -nE "1s/.* architecture='([^']*)'.*/\1/p" "$scratch/current.abi")
case "$architecture" in
  elf-amd-x86_64) baseline=$source/library/abi/libkavrimod.so.1.amd64.abi ;;
  elf-intel-80386) baseline=$source/library/abi/libkavrimod.so.1.i386.abi ;;
  *) echo "check_abi: no baseline for the architecture of $library ($architecture)" >&2; exit 1 ;;
esac

if $write; then
  cp "$scratch/current.abi" "$baseline"
  echo "wrote $baseline"
  exit 0
fi
if ! abidiff --no-show-locs "$baseline" "$scratch/current.abi" >"$scratch/report"; then
  cat "$scratch/report"
  echo "check_abi: the ABI of $library differs from $baseline" >&2
  exit 1
fi
echo "the ABI of $library is the baseline's"

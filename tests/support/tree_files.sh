#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the files of the source tree in the current directory, one a line
# and relative to it: those git tracks in a checkout, else every file but the
# build directory's (a tree unpacked from an archive). With glob patterns
# ('*.cc' ...), only the files whose names match one of them.
# Usage: tree_files.sh [PATTERN...]
set -euo pipefail
if [ -d .git ] || [ -f .git ]; then
  exec git ls-files -- "$@"
fi
names=()
for pattern in "$@"; do
  [ ${#names[@]} -eq 0 ] || names+=(-o)
  names+=(-name "$pattern")
done
if [ ${#names[@]} -eq 0 ]; then
  find . -type f -not -path './build/*' | sed 's|^\./||'
else
  find . -type f \( "${names[@]}" \) -not -path './build/*' | sed 's|^\./||'
fi

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source, build and script file of the tree names its license in an
# SPDX line near its top, as LICENSE states it.
# Usage: check_license.sh SOURCE_DIR
set -euo pipefail
tree_files=$(cd "$(dirname "$0")/../support" && pwd)/tree_files.sh
cd "$1"
grep -q '^MIT License' LICENSE || { echo "LICENSE is not the MIT license"; exit 1; }
files=$(bash "$tree_files")
missing=0
while IFS= read -r f; do
  case "$f" in
    fuzz/corpus/*|*.bin|*.md|*.json|LICENSE|.gitignore|*.toml.in) continue ;;
    *.cc|*.cpp|*.h|*.hpp|*.c|*.py|*.sh|*.cmake|*.in|*CMakeLists.txt|*.1|*.toml|*.bash|*/_kavri|.ci/run|.clang-format|.clang-tidy|.editorconfig) ;;
    *) continue ;;
  esac
  if ! head -n 3 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
    echo "no SPDX line: $f"
    missing=$((missing + 1))
  fi
done <<<"$files"
[ "$missing" -eq 0 ] && echo "every source file names its license (MIT)"
exit $(( missing > 0 ))

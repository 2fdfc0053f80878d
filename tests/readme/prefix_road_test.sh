#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's install for every user, `cmake --install BUILD --prefix
# /usr/local`, made in a scratch root (DESTDIR): the Python package lands in a
# directory that the system's interpreter searches for /usr/local by itself,
# and, read from the scratch root, it finds the installed library beside
# itself and serves a client.
# Usage: prefix_road_test.sh BUILD_DIR SOURCE_DIR SIMULATOR PYTHON
set -euo pipefail
build=$1 source=$2 simulator=$3 python=$4
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

DESTDIR=$root cmake --install "$build" --prefix /usr/local >/dev/null
init=$(cd "$root" && find usr/local -path '*/kavrimod/__init__.py')
[ "$(wc -l <<<"$init")" -eq 1 ] && [ -n "$init" ] || { echo "the Python package is not installed once under /usr/local: $init"; exit 1; }
site=/$(dirname "$(dirname "$init")")
echo "the Python package is in $site"

searched=$(env -u PYTHONPATH "$python" -c 'import sys; print("\n".join(sys.path))')
grep -qx -- "$site" <<<"$searched" || {
  echo "$python does not look in $site; it searches:"
  echo "$searched"
  exit 1
}
env -u LD_LIBRARY_PATH -u KAVRIMOD_LIBRARY PYTHONPATH="$root$site" PYTHONDONTWRITEBYTECODE=1 \
  "$simulator" run -- "$python" "$source/examples/card_tour.py" >/dev/null
echo "$python finds the package installed to /usr/local, and the package the library beside it"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every export of libkavrimod.so has a man3 page of its name,
# that the page leads (through Doxygen's ".so" link) to a page holding the
# function's documentation, and that no page bears the name of a function
# the library does not export. (That each contract is complete, Doxygen
# itself checks: the docs target fails on any warning.)
# Usage: check_man_pages.sh MAN3_DIR VERSION_SCRIPT
set -euo pipefail
man3=$1 version_script=$2

exports=$(sed -n 's/^ *\(Kavri[A-Za-z]*\);$/\1/p' "$version_script" | sort)
[ -n "$exports" ] || { echo "no exports found in $version_script" >&2; exit 1; }

failures=0
fail() {
  echo "$1" >&2
  failures=$((failures + 1))
}

for name in $exports; do
  link=$man3/$name.3
  if [ ! -f "$link" ]; then
    fail "$name: no man3 page"
    continue
  fi
  target=$(sed -n 's/^\.so man3\///p' "$link")
  page=$man3/${target:-$name.3}
  if [ ! -f "$page" ]; then
    fail "$name: its page leads to $target, which does not exist"
  elif ! grep -q "^\.SS \".* $name (" "$page"; then
    fail "$name: $(basename "$page") does not document it"
  fi
done

pages=$(cd "$man3" && ls -- Kavri*.3 | sed 's/\.3$//' | sort)
extra=$(comm -13 <(echo "$exports") <(echo "$pages"))
[ -z "$extra" ] || fail "man3 pages of names the library does not export: $extra"

[ "$failures" -eq 0 ] || exit 1
echo "each of the $(echo "$exports" | wc -l) exports has its man3 page"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# libkavrimod.so must export exactly the functions that kavrimod.h declares
# (nothing of the seam, the platform layer or the C++ runtime), each under the
# version node KAVRIMOD_1, and carry the SONAME given; the Windows build's
# module-definition file must list the same names.
set -euo pipefail
library=$1
header=$2
soname=$3
def=$4

expected=$(grep -oE 'KAVRI_CALL \*?Kavri[A-Za-z0-9]*\(' "$header" | sed -E 's/.*(Kavri[A-Za-z0-9]*)\(/\1/' | sort -u)
declared=$(grep -c . <<<"$expected")
if [ "$declared" -ne 34 ]; then
  echo "kavrimod.h declares $declared exported functions, not 34"
  exit 1
fi
# The version node itself is an absolute symbol (type A), not an export.
exported=$(nm -D --defined-only "$library" | awk 'NF >= 3 && $2 != "A" {print $3}' | sed 's/@.*//' | sort -u)
unversioned=$(nm -D --defined-only "$library" | awk 'NF >= 3 && $2 != "A" {print $3}' | grep -v '@@KAVRIMOD_1$' || true)
in_def=$(sed -n '/^EXPORTS/,$p' "$def" | awk 'NF == 1 && $1 ~ /^Kavri/ {print $1}' | sort -u)

status=0
missing=$(comm -23 <(echo "$expected") <(echo "$exported"))
extra=$(comm -13 <(echo "$expected") <(echo "$exported"))
if [ -n "$missing" ]; then
  echo "not exported:"; sed 's/^/  /' <<<"$missing"; status=1
fi
if [ -n "$extra" ]; then
  echo "exported but not in kavrimod.h:"; sed 's/^/  /' <<<"$extra"; status=1
fi
if [ -n "$unversioned" ]; then
  echo "exported without the version node KAVRIMOD_1:"; sed 's/^/  /' <<<"$unversioned"; status=1
fi
if [ "$in_def" != "$expected" ]; then
  echo "the module-definition file $def does not list exactly the 34 names:"
  diff <(echo "$expected") <(echo "$in_def") | sed 's/^/  /'; status=1
fi
actual_soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$actual_soname" != "$soname" ]; then
  echo "SONAME is '${actual_soname}', not '$soname'"; status=1
fi
[ $status -eq 0 ] && echo "$(basename "$library"): exports exactly the $declared Kavri functions at KAVRIMOD_1, as the module-definition file lists them; SONAME $soname"
exit $status

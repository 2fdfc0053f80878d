#!/usr/bin/env bash
# libkavrimod.so must export exactly the 34 functions that kavrimod.h declares
# (nothing of the seam, the platform layer or the C++ runtime), and carry the
# SONAME given.
set -euo pipefail
library=$1
header=$2
soname=$3

expected=$(grep -oE 'KAVRI_CALL \*?Kavri[A-Za-z0-9]*\(' "$header" | sed -E 's/.*(Kavri[A-Za-z0-9]*)\(/\1/' | sort -u)
declared=$(grep -c . <<<"$expected")
if [ "$declared" -ne 34 ]; then
  echo "kavrimod.h declares $declared exported functions, not 34"
  exit 1
fi
exported=$(nm -D --defined-only "$library" | awk 'NF >= 3 {print $3}' | sed 's/@.*//' | sort -u)

status=0
missing=$(comm -23 <(echo "$expected") <(echo "$exported"))
extra=$(comm -13 <(echo "$expected") <(echo "$exported"))
if [ -n "$missing" ]; then
  echo "not exported:"; sed 's/^/  /' <<<"$missing"; status=1
fi
if [ -n "$extra" ]; then
  echo "exported but not in kavrimod.h:"; sed 's/^/  /' <<<"$extra"; status=1
fi
actual_soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$actual_soname" != "$soname" ]; then
  echo "SONAME is '${actual_soname}', not '$soname'"; status=1
fi
[ $status -eq 0 ] && echo "$(basename "$library"): exports exactly the 34 Kavri functions; SONAME $soname"
exit $status

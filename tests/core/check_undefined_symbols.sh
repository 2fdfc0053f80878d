#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The core archive may reach the platform only through the functions of the
# Win32 seam that SEAM_HEADER declares. Fails when `nm -u` lists any other
# undefined symbol that is not part of the C runtime's string and memory
# functions or of a sanitizer's instrumentation.
# Usage: check_undefined_symbols.sh ARCHIVE SEAM_HEADER
set -euo pipefail
archive=$1
header=$2

# The seam's WINAPI declarations, but DllMain: the core defines that one.
seam=$(sed -nE 's/^[A-Z][A-Za-z]* WINAPI ([A-Za-z]+)\(.*/\1/p' "$header" | grep -vx DllMain)
[ -n "$seam" ] || { echo "$header declares no seam function"; exit 1; }
runtime='memcpy memmove memset memcmp strlen snprintf __stack_chk_fail _GLOBAL_OFFSET_TABLE_'

# Symbols one member of the archive takes from another are not undefined.
defined=$(nm --defined-only "$archive" | awk 'NF == 3 {print $3}' | sort -u)
undefined=$(nm -u "$archive" | awk 'NF >= 2 && $(NF-1) == "U" {print $NF}' | sort -u | comm -23 - <(echo "$defined"))

allowed=" $(echo $seam $runtime) "
bad=()
while read -r symbol; do
  [ -n "$symbol" ] || continue
  case "$symbol" in
    __asan_* | __ubsan_* | __tsan_* | __sanitizer_*) continue ;;
  esac
  [[ "$allowed" == *" $symbol "* ]] || bad+=("$symbol")
done <<<"$undefined"

if [ ${#bad[@]} -gt 0 ]; then
  echo "kavrimod_core has undefined symbols outside the Win32 seam and the C runtime:"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
seen=$(grep -cxF -f <(tr ' ' '\n' <<<"$(echo $seam)") <<<"$undefined" || true)
echo "kavrimod_core: only seam and runtime symbols are undefined ($seen of the $(wc -w <<<"$seam") seam functions used)"

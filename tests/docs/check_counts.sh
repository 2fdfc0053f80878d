#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Counts that prose states (the library's exports, the functions of the Win32
# seam, the driver's requests, the status codes) are counted here from their
# one home, and every text of the tree that states one with a number must
# state that number. A phrase is read across the line breaks of a comment.
# Usage: check_counts.sh SOURCE_DIR
set -euo pipefail

# The homes, relative to SOURCE_DIR: a header that moves changes here only.
exports_home=include/kavrimod.h    # the KAVRI_CALL declarations
seam_home=src/seam/win32.h         # the WINAPI declarations the core calls
requests_home=protocol/requests.h # the rows of KAVRI_REQUESTS
statuses_home=include/kavrimod.h   # the rows of KAVRI_STATUS_TABLE

tree_files=$(cd "$(dirname "$0")/../support" && pwd)/tree_files.sh
cd "$1"

# The rows X(...) of the X-macro table `name` in `file`.
table_rows() {
  awk -v name="$2" '
    $0 ~ "#define " name "\\(X\\)" { on = 1; next }
    on && /^[ \t]*X\(/ { n++ }
    on && !/\\$/ { on = 0 }
    END { print n + 0 }' "$1"
}

exports=$(grep -cE 'KAVRI_CALL \*?Kavri[A-Za-z0-9]*\(' "$exports_home")
# DllMain is declared there too, but the core defines it.
seam=$(grep -E '^[A-Z][A-Za-z]* WINAPI [A-Za-z]+\(' "$seam_home" | grep -cv ' WINAPI DllMain(')
requests=$(table_rows "$requests_home" KAVRI_REQUESTS)
statuses=$(table_rows "$statuses_home" KAVRI_STATUS_TABLE)
for count in exports seam requests statuses; do
  if [ "${!count}" -eq 0 ]; then
    echo "no $count found in ${count}_home: has it moved?"
    exit 1
  fi
done

# Each fact, as the phrases that state it with a number N (Perl regular
# expressions, N the group that matched).
fact_phrases() {
  case $1 in
    exports) echo '\b(\d+) (?:C |Kavri\S* |exported |public )?(?:exports|exported functions|functions (?:of|that) `?kavrimod\.h|C functions|`?Kavri\S* (?:functions|names)|functions through which)' ;;
    seam) echo '\b(\d+) (?:Win32 functions|seam functions|platform functions|functions (?:of|declared in) (?:the )?(?:Win32 seam|`?src/seam/win32\.h))' ;;
    requests) echo "\\b(\\d+) (?:(?:driver |control |driver's )+requests|request handlers)|\\bthe (\\d+) (?:requests|handlers)\\b" ;;
    statuses) echo '\b(\d+) status codes|KAVRI_STATUS_COUNT /\*\*< (\d+):' ;;
  esac
}

files=$(bash "$tree_files")
# A changelog tells what was true when it was written.
files=$(grep -vE '^(debian/changelog|fuzz/corpus/)|\.(bin|png|svg|jsonl?)$' <<<"$files")

declare -A label=([exports]="exports" [seam]="seam functions" [requests]="requests" [statuses]="status codes")
wrong=0
for fact in exports seam requests statuses; do
  expected=${!fact}
  found=$(PHRASES=$(fact_phrases "$fact") xargs -d '\n' perl -0777 -ne '
    s/[ \t]*\n[ \t]*(?:\/\/+|#+|\*|;+|\/\*+)?[ \t]*/ /g;
    while (/$ENV{PHRASES}/g) { print "$ARGV\t", $1 // $2, "\t$&\n" }' <<<"$files" | sort -u)
  while IFS=$'\t' read -r file number phrase; do
    [ -n "$file" ] || continue
    if [ "$number" != "$expected" ]; then
      echo "$file: \"$phrase\": there are $expected ${label[$fact]} (counted in ${fact}_home)"
      wrong=$((wrong + 1))
    fi
  done <<<"$found"
done
[ "$wrong" -eq 0 ] && echo "the counts the tree states match their homes: $exports exports, $seam seam functions, $requests requests, $statuses status codes"
exit $((wrong > 0))

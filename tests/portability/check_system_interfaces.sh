#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tree builds with every point release of Debian 12, from its first
# (glibc 2.36-9, kernel headers 6.1): no C or C++ source relies on a C library
# wrapper or header that Debian 12 declares wrongly or lacks, nor on a kernel
# constant its headers lack. Where such an interface is needed, one file
# calls it by number (transport/process_descriptor.cc).
# Usage: check_system_interfaces.sh SOURCE_DIR
set -euo pipefail
tree_files=$(cd "$(dirname "$0")/../support" && pwd)/tree_files.sh
cd "$1"
files=$(bash "$tree_files" '*.c' '*.cc' '*.h' '*.hpp' '*.cpp')

# <sys/pidfd.h> and its wrappers: glibc 2.36 declares them outside
# extern "C" before deb12u15, so a C++ caller does not link.
# The mount API wrappers of <sys/mount.h>: new in 2.36, and that header
# conflicts with <linux/mount.h> there. arc4random: new in 2.36.
# strlcpy, strlcat: glibc 2.38.
wrappers='pidfd_open|pidfd_getfd|pidfd_send_signal|process_madvise|process_mrelease|fsopen|fsconfig|fsmount|fspick|move_mount|open_tree|mount_setattr|arc4random|arc4random_buf|arc4random_uniform|strlcpy|strlcat'
# Kernel constants after Linux 6.1, which a build must not test for with
# #ifdef (the program would change with the headers it met).
constants='SO_PEERPIDFD|SO_PASSPIDFD|SCM_PIDFD|MFD_NOEXEC_SEAL|MFD_EXEC|F_SEAL_EXEC|FUTEX2_[A-Z0-9_]+|PIDFD_THREAD|PIDFD_SIGNAL_[A-Z_]+'

found=0
report() {
  echo "$1"
  found=$((found + 1))
}
while IFS= read -r f; do
  [ -n "$f" ] || continue
  # Comments name these interfaces freely; code is what counts.
  code=$(sed -e 's|//.*$||' "$f")
  if grep -qE '#[[:space:]]*include[[:space:]]*<sys/pidfd\.h>' <<<"$code"; then
    report "$f: includes <sys/pidfd.h>"
  fi
  if grep -qE "(^|[^[:alnum:]_.>:])($wrappers)[[:space:]]*\\(" <<<"$code"; then
    report "$f: calls $(grep -oE "(^|[^[:alnum:]_.>:])($wrappers)[[:space:]]*\\(" <<<"$code" | head -n 1 | tr -d ' (')"
  fi
  if grep -qE "#[[:space:]]*(ifn?def|if[[:space:]]+(!)?defined)[[:space:]]*\(?[[:space:]]*($constants)\b" <<<"$code"; then
    report "$f: builds differently with the kernel headers' $(grep -oE "\b($constants)\b" <<<"$code" | head -n 1)"
  fi
done <<<"$files"
[ "$found" -eq 0 ] && echo "no source relies on an interface Debian 12 declares wrongly or lacks"
exit $(( found > 0 ))

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks the three Debian packages into a scratch root and checks them: what
# each holds, that the binaries are stripped and carry no RUNPATH, that the
# packages depend on one another as they should, and that a client built
# against the unpacked -dev package runs under the unpacked simulator.
# Usage: package_test.sh DEB_DIR SOURCE_DIR
set -euo pipefail
debs=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root

runtime=$(ls "$debs"/libkavrimod1_*.deb)
dev=$(ls "$debs"/libkavrimod-dev_*.deb)
tools=$(ls "$debs"/kavrimod-tools_*.deb)
for deb in "$runtime" "$dev" "$tools"; do dpkg-deb -x "$deb" "$root"; done

fail() { echo "package_test: $*" >&2; exit 1; }
contents() { dpkg-deb -c "$1" | awk '{print $6}'; }
contents "$runtime" | grep -q '/libkavrimod\.so\.1$' || fail "libkavrimod1 lacks libkavrimod.so.1"
contents "$runtime" | grep -qE '/libkavrimod\.so$' && fail "libkavrimod1 holds the development link libkavrimod.so"
for file in include/kavrimod.h '/libkavrimod\.so$' kavrimod.pc kavrimodConfig.cmake; do
  contents "$dev" | grep -qE "$file" || fail "libkavrimod-dev lacks $file"
done
for file in bin/kavri bin/kavrimod-sim man1/kavri.1 man1/kavrimod-sim.1 bash-completion/completions/kavri \
  zsh/vendor-completions/_kavri; do
  contents "$tools" | grep -q "$file" || fail "kavrimod-tools lacks $file"
done
for deb in "$runtime" "$dev" "$tools"; do
  name=$(dpkg-deb -f "$deb" Package)
  contents "$deb" | grep -q "/usr/share/doc/$name/copyright" || fail "$name lacks its copyright file"
done
dpkg-deb -f "$dev" Depends | grep -q 'libkavrimod1 (= ' || fail "libkavrimod-dev does not depend on libkavrimod1"
dpkg-deb -f "$tools" Depends | grep -q 'libkavrimod1' || fail "kavrimod-tools does not depend on libkavrimod1"

library=$(find "$root" -name 'libkavrimod.so.1' | head -n 1)
for binary in "$root/usr/bin/kavri" "$root/usr/bin/kavrimod-sim" "$(readlink -f "$library")"; do
  readelf -S "$binary" | grep -q '\.symtab' && fail "$binary is not stripped"
  readelf -d "$binary" | grep -qE 'RUNPATH|RPATH' && fail "$binary carries a RUNPATH"
done

pc=$(dirname "$(find "$root" -name kavrimod.pc | head -n 1)")
export LD_LIBRARY_PATH=$(dirname "$library")
cc ${CFLAGS:-} -std=c11 -Wall -Werror "$source/examples/hello_card.c" \
  $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs kavrimod) -o "$scratch/hello_card"
"$root/usr/bin/kavrimod-sim" run -- "$scratch/hello_card" >/dev/null
echo "the packages unpack into a root that builds and serves a client"

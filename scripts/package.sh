#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages with debhelper (debian/) into build/debian:
# libkavrimod1, libkavrimod-dev, kavrimod-tools and python3-kavrimod for the
# machine's architecture, and libkavrimod1 for i386, cross-built with the
# -m32 multilib compilers. Then checks them (tests/install/package_test.sh):
# lintian, both libraries' ABI against their baselines, the packages installed
# into a scratch root, serving a client built against them.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
out=$source/build/debian
rm -rf "$out"
mkdir -p "$out"

# dpkg-buildpackage works in the source tree and leaves the packages beside
# it: each build gets its own copy of the tree (what git does not ignore).
copy_tree() {
  mkdir -p "$1/kavrimod"
  tar --exclude-vcs --exclude-vcs-ignores --exclude=./build -cf - . | tar -xf - -C "$1/kavrimod"
}
export DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)"
# The distribution's own tools (its python3 among them), not others on PATH.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

echo "== $(dpkg --print-architecture): every package"
copy_tree "$out/native"
(cd "$out/native/kavrimod" && dpkg-buildpackage -us -uc -b >"$out/native/build.log" 2>&1) ||
  { tail -n 40 "$out/native/build.log"; exit 1; }
ls "$out"/native/*.deb

# i386: the library alone (build profile pkg.kavrimod.library-only), cross-
# built as the m32 preset builds, with the multilib compilers behind the
# names a cross toolchain for i686-linux-gnu has; the binutils are the
# machine's own, which read and write 32-bit x86 objects.
echo "== i386: libkavrimod1"
toolchain=$out/i386/toolchain
mkdir -p "$toolchain"
for compiler in gcc g++; do
  cat >"$toolchain/i686-linux-gnu-$compiler" <<SCRIPT
#!/bin/sh
[ "\$*" = -dumpmachine ] && { echo i686-linux-gnu; exit 0; }
exec $compiler -m32 "\$@"
SCRIPT
  chmod +x "$toolchain/i686-linux-gnu-$compiler"
done
for tool in ar nm objcopy objdump ranlib readelf strip; do ln -s "/usr/bin/$tool" "$toolchain/i686-linux-gnu-$tool"; done
copy_tree "$out/i386"
(cd "$out/i386/kavrimod" && PATH=$toolchain:$PATH CC=i686-linux-gnu-gcc CXX=i686-linux-gnu-g++ \
  dpkg-buildpackage -ai386 -Ppkg.kavrimod.library-only -us -uc -B >"$out/i386/build.log" 2>&1) ||
  { tail -n 40 "$out/i386/build.log"; exit 1; }
ls "$out"/i386/*.deb

bash tests/install/package_test.sh "$out" "$source"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian packages that scripts/package.sh built: lintian finds no
# error or warning; each package holds what it should, with the metadata a
# distribution needs (symbols file, ldconfig trigger, Multi-Arch, versioned
# dependencies); the packaged library has the baseline ABI; and installed
# with dpkg into a scratch root, both architectures' libraries side by side,
# the packages serve clients: the shipped C, C++ and Python examples, a
# 32-bit client, and kavri over a shipped device fixture.
# Usage: package_test.sh DEB_DIR SOURCE_DIR
#   DEB_DIR  holds native/ (every package) and i386/ (libkavrimod1)
set -euo pipefail
debs=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
runtime=$(ls "$debs"/native/libkavrimod1_*_"$arch".deb)
runtime32=$(ls "$debs"/i386/libkavrimod1_*_i386.deb)
dev=$(ls "$debs"/native/libkavrimod-dev_*.deb)
tools=$(ls "$debs"/native/kavrimod-tools_*.deb)
python=$(ls "$debs"/native/python3-kavrimod_*_all.deb)
debug=$(ls "$debs"/native/libkavrimod1-dbgsym_*.deb)
debug32=$(ls "$debs"/i386/libkavrimod1-dbgsym_*_i386.deb)

echo "== lintian"
for changes in "$debs"/native/*.changes "$debs"/i386/*.changes; do
  lintian --fail-on error,warning "$changes" 2>/dev/null ||
    fail "lintian reports errors or warnings on $changes"
done

echo "== contents and metadata"
# Whole outputs are read before they are matched: a grep -q that stops early
# would fail its writer (pipefail) on SIGPIPE.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
holds() { grep -qE "$2" <<<"$(contents "$1")" || fail "$(dpkg-deb -f "$1" Package) lacks $2"; }
holds "$runtime" "^/usr/lib/$multiarch/libkavrimod\.so\.1$"
holds "$runtime32" '^/usr/lib/i386-linux-gnu/libkavrimod\.so\.1$'
grep -qE '/libkavrimod\.so$' <<<"$(contents "$runtime")" && fail "libkavrimod1 holds the development link libkavrimod.so"
for file in /usr/include/kavrimod.h /usr/include/kavrimod.hpp "/usr/lib/$multiarch/libkavrimod\.so$" \
  "/usr/lib/$multiarch/pkgconfig/kavrimod\.pc" "/usr/lib/$multiarch/cmake/kavrimod/kavrimodConfig\.cmake" \
  '/usr/share/man/man3/KavriOpenDevice\.3\.gz' /usr/share/doc/libkavrimod-dev/examples/hello_card.c \
  /usr/share/doc/libkavrimod-dev/examples/CMakeLists.txt; do
  holds "$dev" "$file"
done
for file in /usr/bin/kavri /usr/bin/kavrimod-sim '/usr/share/man/man1/kavri\.1\.gz' \
  '/usr/share/man/man1/kavrimod-sim\.1\.gz' /usr/share/bash-completion/completions/kavri \
  /usr/share/zsh/vendor-completions/_kavri /usr/share/kavrimod/fixtures/command_card.toml; do
  holds "$tools" "$file"
done
holds "$python" '^/usr/lib/python3/dist-packages/kavrimod/__init__\.py$'
holds "$python" /usr/share/doc/python3-kavrimod/examples/card_tour.py
for deb in "$runtime" "$runtime32" "$dev" "$tools" "$python"; do
  name=$(dpkg-deb -f "$deb" Package)
  holds "$deb" "^/usr/share/doc/$name/copyright$"
  holds "$deb" "^/usr/share/doc/$name/changelog\.gz$"
  grep -E '/man[0-9]/[^/]+\.[0-9]$' <<<"$(contents "$deb")" && fail "$name holds uncompressed manual pages"
done
[ "$(for deb in "$runtime" "$dev" "$tools" "$python"; do dpkg-deb -f "$deb" Description | sed -n 1p; done |
  sort -u | wc -l)" -eq 4 ] || fail "two packages share one synopsis"
for deb in "$runtime" "$runtime32"; do
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
  grep -q '^ KavriOpenDevice@KAVRIMOD_1 ' <<<"$(dpkg-deb -I "$deb" symbols)" || fail "$(basename "$deb") has no symbols file"
  grep -qx 'activate-noawait ldconfig' <<<"$(dpkg-deb -I "$deb" triggers)" || fail "$(basename "$deb") lacks the ldconfig trigger"
  dpkg-deb -I "$deb" postinst >/dev/null 2>&1 && fail "$(basename "$deb") has a postinst (ldconfig is a trigger)"
done
grep -q 'libkavrimod1 (= ' <<<"$(dpkg-deb -f "$dev" Depends)" || fail "libkavrimod-dev does not depend on its libkavrimod1"
# Through the symbols file, users of the library need the version that
# brought the symbols they use, not this very build.
grep -q 'libkavrimod1 (>= ' <<<"$(dpkg-deb -f "$tools" Depends)" || fail "kavrimod-tools does not depend on libkavrimod1 (>= ...)"
grep -q 'libkavrimod1' <<<"$(dpkg-deb -f "$python" Depends)" || fail "python3-kavrimod does not depend on libkavrimod1"

echo "== ABI of the packaged libraries"
for deb in "$runtime" "$debug" "$runtime32" "$debug32"; do dpkg-deb -x "$deb" "$scratch/abi"; done
for dir in "$multiarch" i386-linux-gnu; do
  bash "$source/tests/abi/check_abi.sh" "$scratch/abi/usr/lib/$dir/libkavrimod.so.1" "$source" "$scratch/abi/usr/lib/debug"
done

echo "== installed into a scratch root"
# dpkg's own database in the root; the root has no shell, so the packages are
# unpacked (placed and recorded) but their maintainer scripts, which only
# byte-compile the Python package, are not run. Their dependencies outside
# these packages (libc6, python3) are the machine's.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --add-architecture i386
dpkg --root="$root" --force-depends --unpack "$runtime" "$runtime32" "$dev" "$tools" "$python" >/dev/null
grep -qE '^iU +libkavrimod1:i386 ' <<<"$(dpkg --root="$root" -l)" || fail "libkavrimod1:i386 is not unpacked beside $arch's"

lib=$root/usr/lib/$multiarch lib32=$root/usr/lib/i386-linux-gnu
export LD_LIBRARY_PATH=$lib:$lib32 PYTHONDONTWRITEBYTECODE=1
sim=$root/usr/bin/kavrimod-sim examples=$root/usr/share/doc/libkavrimod-dev/examples
cc -std=c11 -Wall -Werror "$examples/hello_card.c" \
  $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs kavrimod) -o "$scratch/hello_card"
"$sim" run -- "$scratch/hello_card" >/dev/null
cmake -S "$examples" -B "$scratch/examples" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/examples" >/dev/null
"$sim" run -- "$scratch/examples/card_tour_cpp" >/dev/null
# A 32-bit client (the i386 package has no -dev: the header is the same).
cc -m32 -std=c11 -Wall -Werror "$examples/hello_card.c" -I"$root/usr/include" "$lib32/libkavrimod.so.1" \
  -o "$scratch/hello_card32"
"$sim" run -- "$scratch/hello_card32" >/dev/null
PYTHONPATH=$root/usr/lib/python3/dist-packages \
  "$sim" run -- /usr/bin/python3 "$root/usr/share/doc/python3-kavrimod/examples/card_tour.py" >/dev/null
listed=$("$sim" run --devices "$root/usr/share/kavrimod/fixtures/two_cards.toml" -- "$root/usr/bin/kavri" list)
grep -q net0 <<<"$listed" || fail "kavri does not list the shipped fixture's cards"
echo "the packages are lintian-clean, keep the ABI, and installed together serve clients"

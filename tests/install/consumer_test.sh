#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the example client
# against the installed files twice, through pkg-config and through CMake's
# find_package, then runs both under a private simulator; checks that the
# manual pages are installed.
# Usage: consumer_test.sh BUILD_DIR SOURCE_DIR SIMULATOR
set -euo pipefail
build=$1 source=$2 simulator=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(dirname "$(find "$prefix" -name kavrimod.pc | head -n 1)")
libdir=$(dirname "$(find "$prefix" -name 'libkavrimod.so.1' | head -n 1)")
export LD_LIBRARY_PATH=$libdir

cc ${CFLAGS:-} ${LDFLAGS:-} -std=c11 -Wall -Werror "$source/examples/hello_card.c" $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs kavrimod) \
  -o "$scratch/hello_pkgconfig"
"$simulator" run -- "$scratch/hello_pkgconfig"

cmake -S "$source/examples" -B "$scratch/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$simulator" run -- "$scratch/cmake/hello_card"

# The installed tool finds the installed simulator beside itself, and both
# manual pages are there.
"$prefix/bin/kavri" --simulate version >/dev/null
find "$prefix" -name kavri.1 | grep -q .
find "$prefix" -name kavrimod-sim.1 | grep -q .

# With Doxygen at configure time, the library's man3 pages are installed: a
# function's page leads to the page that documents it.
if [ -f "$build/docs/Doxyfile" ]; then
  page=$(find "$prefix" -path '*/man3/KavriOpenDevice.3' | head -n 1)
  [ -n "$page" ] || { echo "no man3 page KavriOpenDevice.3 installed" >&2; exit 1; }
  target=$(dirname "$(dirname "$page")")/$(sed -n 's/^\.so //p' "$page")
  grep -q '^\.SS ".* KavriOpenDevice (' "$target" || { echo "$page does not lead to its documentation" >&2; exit 1; }
else
  echo "no man3 pages to check: Doxygen was not found when $build was configured"
fi
echo "the installed library, header, pkg-config file and CMake package serve a client"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and builds the C and C++ example
# clients against the installed files twice, through pkg-config and through
# CMake's find_package, then runs them under a private simulator; runs the
# Python example from the installed package, and from the package as pip
# installs it offline, with its pytest plugin; checks that the manual pages
# are installed.
# Usage: consumer_test.sh BUILD_DIR SOURCE_DIR SIMULATOR PYTHON
set -euo pipefail
build=$1 source=$2 simulator=$3 python=${4:-}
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
cc ${CFLAGS:-} ${LDFLAGS:-} -std=c11 -Wall -Wextra -Wpedantic -Wconversion -Werror "$source/examples/card_tour.c" \
  $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs kavrimod) -pthread -o "$scratch/tour_c_pkgconfig"
"$simulator" run -- "$scratch/tour_c_pkgconfig" >/dev/null
c++ ${CXXFLAGS:-} ${LDFLAGS:-} -std=c++17 -Wall -Wextra -Wpedantic -Wconversion -Werror "$source/examples/card_tour.cpp" \
  $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs kavrimod) -pthread -o "$scratch/tour_pkgconfig"
"$simulator" run -- "$scratch/tour_pkgconfig" >/dev/null

cmake -S "$source/examples" -B "$scratch/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$simulator" run -- "$scratch/cmake/hello_card"
"$simulator" run -- "$scratch/cmake/card_tour_c" >/dev/null
"$simulator" run -- "$scratch/cmake/card_tour_cpp" >/dev/null

# The installed Python package finds the installed library beside itself:
# no KAVRIMOD_LIBRARY, no LD_LIBRARY_PATH. (No interpreter is given where
# none can load this build's library, as in a 32-bit build.)
if [ -n "$python" ]; then
  site=$(dirname "$(find "$prefix" -path '*-packages/kavrimod/__init__.py' | head -n 1)")
  env -u LD_LIBRARY_PATH -u KAVRIMOD_LIBRARY PYTHONPATH="$(dirname "$site")" PYTHONDONTWRITEBYTECODE=1 \
    "$simulator" run -- "$python" "$source/examples/card_tour.py" >/dev/null

  # pip builds and installs the package offline with the system's setuptools
  # (a copy: the build leaves files in the tree it builds).
  cp -r "$source/bindings/python" "$scratch/package"
  "$python" -m pip install --quiet --no-build-isolation --no-index --no-deps --target "$scratch/pip" \
    "$scratch/package"
  KAVRIMOD_LIBRARY="$libdir/libkavrimod.so.1" PYTHONPATH="$scratch/pip" PYTHONDONTWRITEBYTECODE=1 \
    "$simulator" run -- "$python" "$source/examples/card_tour.py" >/dev/null
  # pytest finds the package's plugin through the entry point pip wrote: a
  # test file asks for kavrimod_simulator and needs nothing else.
  printf '%s\n' 'import kavrimod' 'def test_fresh(kavrimod_simulator):' \
    '    assert kavrimod.Library().devices() == []' >"$scratch/test_installed_plugin.py"
  (cd "$scratch" && env -u KAVRIMOD_DEVICE_DIR KAVRIMOD_LIBRARY="$libdir/libkavrimod.so.1" PYTHONPATH="$scratch/pip" \
    PYTHONDONTWRITEBYTECODE=1 KAVRIMOD_SIM="$simulator" "$python" -m pytest -q -p no:cacheprovider \
    test_installed_plugin.py >/dev/null)
fi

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
echo "the installed library, headers, pkg-config file, CMake package, Python package and manual pages serve clients"

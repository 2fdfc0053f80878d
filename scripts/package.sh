#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages libkavrimod1, libkavrimod-dev and kavrimod-tools
# into build/package/debs, then checks them (tests/install/package_test.sh):
# installed into a scratch root, they serve a client built against them.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)"
rm -rf build/package/debs
cpack --preset package >/dev/null
ls build/package/debs/*.deb
bash tests/install/package_test.sh build/package/debs "$PWD"

#!/usr/bin/env bash
# Installs the Debian packages that building and testing Kavrimod needs, when
# any of them is missing. Safe to run again.
set -euo pipefail

PACKAGES="build-essential gcc-multilib g++-multilib dpkg-dev file cmake ninja-build pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev nlohmann-json3-dev libtomlplusplus-dev python3 python3-setuptools python3-wheel python3-pip python3-pytest doxygen clang libclang-rt-14-dev"

missing=()
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

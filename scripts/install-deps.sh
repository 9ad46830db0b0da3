#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmark need.
# Packages already present are skipped, so a second run does no network work.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  qtbase5-dev libqt5network5 libqt5test5
  liblzma-dev zlib1g-dev
  libtomcrypt-dev libtommath-dev
  libboost-dev
  libgtest-dev libgmock-dev
  xvfb xz-utils curl
  python3 fonts-dejavu-core
  clang lld libclang-rt-14-dev
  libdivsufsort-dev xdelta3 zstd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"

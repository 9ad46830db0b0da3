#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmark need.
# Packages already present are skipped, so a second run does no network work.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ g++-multilib pkg-config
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
# The 32-bit x86 build of the whole tree and its tests (scripts/test-i386.sh).
I386_PACKAGES=(
  liblzma-dev:i386 zlib1g-dev:i386 libgtest-dev:i386 libgmock-dev:i386
  qtbase5-dev:i386 libqt5network5:i386 libqt5test5:i386
  libtomcrypt-dev:i386 libtommath-dev:i386 libboost-dev:i386
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

updated=0
install_missing() {
  local missing=() p
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  if [ "$updated" -eq 0 ]; then
    $SUDO apt-get update -qq
    updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
}

# The backports source that this script writes (below), made again from the
# machine's sources and rewritten when it differs: a file written wrongly
# before would otherwise fail every `apt-get update`, this script's too.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
backports_file=/etc/apt/sources.list.d/vn-$codename-backports.sources
backports_changed=0
write_backports_source() {
  local said
  said=$($SUDO python3 "$(dirname "$0")/apt-backports.py" --write "$codename") || {
    echo "install-deps: cannot make the $codename-backports source for qemu-user (see above)" >&2
    exit 1
  }
  if [ -n "$said" ]; then
    echo "install-deps: $said"
    backports_changed=1
  fi
}
if [ -n "$codename" ] && [ -f "$backports_file" ]; then
  write_backports_source
  if [ "$backports_changed" = 1 ]; then $SUDO apt-get update -qq; updated=1; backports_changed=0; fi
fi

if [ "$(dpkg --print-architecture)" = amd64 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
install_missing "${PACKAGES[@]}" "${I386_PACKAGES[@]}"

# A kernel without IA-32 emulation runs the i386 tests under qemu-i386, which
# must be 8.0 or newer: under older ones Qt's process start records a child's
# id as -1, and a later kill of that child becomes kill(-1). Debian 12 ships
# 7.2; its backports suite has a newer one.
qemu_major() {
  local v
  v=$(qemu-i386 --version 2>/dev/null | sed -n '1s/.*version \([0-9]*\)\..*/\1/p')
  echo "${v:-0}"
}
if ! bash "$(dirname "$0")/i386-native.sh" && [ "$(qemu_major)" -lt 8 ]; then
  [ -n "$codename" ] || { echo "install-deps: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }
  write_backports_source
  if [ "$backports_changed" = 1 ] || ! apt-cache policy qemu-user 2>/dev/null | grep -q "$codename-backports"; then
    $SUDO apt-get update -qq
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "qemu-user/$codename-backports"
  [ "$(qemu_major)" -ge 8 ] || { echo "install-deps: qemu-i386 8.0 or newer is needed" >&2; exit 1; }
fi

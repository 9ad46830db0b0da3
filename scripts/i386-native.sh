#!/usr/bin/env bash
# Exits 0 when this machine runs 32-bit x86 programs itself. Some kernels are
# built without IA-32 emulation; then the i386 tests run under qemu-i386.
# Needs gcc's 32-bit multilib (g++-multilib).
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/vn-i386.XXXXXX")
trap 'rm -rf "$dir"' EXIT
echo 'int main(void) { return sizeof(void *) == 4 ? 0 : 1; }' >"$dir/probe.c"
gcc -m32 "$dir/probe.c" -o "$dir/probe" 2>/dev/null || exit 1
"$dir/probe" 2>/dev/null

#!/usr/bin/env bash
# Rebuilds the ELF fixtures of the disassembler tests from tests/data/elf/src
# with the machine's clang and ld.lld. The outputs are committed; rebuild
# them only when the sources change (the tests pin some of their contents).
set -euo pipefail
cd "$(dirname "$0")/../tests/data/elf"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cflags=(-O2 -fPIC -ffreestanding -nostdlib -fno-asynchronous-unwind-tables -fno-unwind-tables
        -fno-stack-protector -fvisibility=hidden -fno-ident)
ldflags=(--build-id=none --hash-style=sysv -z norelro --strip-all)

build() { # name triple asm-source ld-mode...
    local name=$1 triple=$2 asm=$3
    shift 3
    clang --target="$triple" "${cflags[@]}" -c src/sample.c -o "$work/$name-sample.o"
    clang --target="$triple" -c "src/$asm" -o "$work/$name-asm.o"
    ld.lld "${ldflags[@]}" "$@" -o "$name" "$work/$name-asm.o" "$work/$name-sample.o"
}

build elf32x86.so     i386-linux-gnu            x86.s -shared
build elf32x86.pie    i386-linux-gnu            x86.s -pie -e _start --unresolved-symbols=ignore-all
build elf64x64.so     x86_64-linux-gnu          x64.s -shared
build elf64x64.pie    x86_64-linux-gnu          x64.s -pie -e _start --unresolved-symbols=ignore-all
build elf32arm.so     armv7a-linux-gnueabihf    arm.s -shared
build elf32arm.pie    armv7a-linux-gnueabihf    arm.s -pie -e _start --unresolved-symbols=ignore-all
ls -l elf32* elf64*

#!/usr/bin/env bash
# Rebuilds the PE and Mach-O test executables in tests/data/pe and
# tests/data/macho from the sources next to them (src/).
#
#   pe/prog32.exe        PE32 (i686), .reloc kept by /dynamicbase
#   pe/prog64.exe        PE32+ (x86-64), .reloc kept by /dynamicbase
#   macho/prog64         x86-64 executable
#   macho/prog64-2text   x86-64 executable with a second code section
#   macho/libdata.dylib  x86-64 library with data and an empty code section
#   macho/prog32         i386: there is no i386 Mach-O linker here, so this is
#                        the object file with its file type changed from
#                        MH_OBJECT (1) to MH_EXECUTE (2); the disassembler only
#                        looks at the header, the segment and its sections.
#
# Needs clang, lld-link and ld64.lld-14. The outputs do not depend on the time
# of the build.
set -euo pipefail
cd "$(dirname "$0")/../tests/data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cflags=(-O1 -ffreestanding -fno-builtin -fno-stack-protector -fno-asynchronous-unwind-tables)

pe() { # target output
    clang --target="$1" "${cflags[@]}" -c pe/src/prog.c -o "$work/prog.obj"
    lld-link /nodefaultlib /entry:start /subsystem:console /dynamicbase /brepro /out:"$2" "$work/prog.obj"
}
pe i686-pc-windows-msvc pe/prog32.exe
pe x86_64-pc-windows-msvc pe/prog64.exe

macho_link() { # output objects... then linker flags after --
    local out=$1
    shift
    ld64.lld-14 -arch x86_64 -platform_version macos 11.0 11.0 -o "$out" "$@"
}
clang --target=x86_64-apple-macos11 "${cflags[@]}" -c macho/src/prog.c -o "$work/prog.o"
macho_link macho/prog64 "$work/prog.o" -e _start
clang --target=x86_64-apple-macos11 "${cflags[@]}" -DSECOND_CODE_SECTION -c macho/src/prog.c -o "$work/prog2.o"
macho_link macho/prog64-2text "$work/prog2.o" -e _start
clang --target=x86_64-apple-macos11 "${cflags[@]}" -c macho/src/data.c -o "$work/data.o"
macho_link macho/libdata.dylib "$work/data.o" -dylib -install_name @rpath/libdata.dylib

clang --target=i386-apple-macos10.6 "${cflags[@]}" -c macho/src/prog.c -o macho/prog32
printf '\002' | dd of=macho/prog32 bs=1 seek=12 conv=notrunc status=none

ls -l pe/prog32.exe pe/prog64.exe macho/prog64 macho/prog64-2text macho/libdata.dylib macho/prog32

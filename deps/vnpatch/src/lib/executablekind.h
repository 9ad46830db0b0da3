// The kinds of executable the patcher can disassemble. The numbers are
// stored in patches and containers, so they never change.
#pragma once

namespace vnpatch {

enum ExecutableKind : int {
    UNKNOWN = 0,
    WIN_32_X86 = 1,
    EXE_ELF_32_X86 = 2,
    ELF_32_ARM = 3,
    WIN_32_X64 = 4,
    ELF_64_X64 = 5,
    MACHO_X86 = 6,
    MACHO_X64 = 7,
};

// "WIN_32_X86", "EXE_ELF_32_X86", ... for 1 to 7; "UNKNOWN" for any other
// value, including values read from a file that name no kind.
const char *ExecutableKindName(int kind);

} // namespace vnpatch

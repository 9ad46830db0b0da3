// Results of the patcher's operations. Callers outside the patcher see only
// PATCH_OK (success) and the failure values below; no other value occurs.
#pragma once

namespace vnpatch {

using PatchStatus = int;

enum : PatchStatus {
    PATCH_OK = 1,
    PATCH_FAILED = 2,
    PATCH_OPEN_ERROR = 3,
    PATCH_IO_ERROR = 4,
    PATCH_BAD_MAGIC = 5,
    PATCH_BAD_VERSION = 6,
    PATCH_BAD_HEADER = 7,
    PATCH_CRC_MISMATCH = 8,
    PATCH_ELEMENT_OUT_OF_RANGE = 12,
    PATCH_STREAM_ERROR = 20,
    PATCH_STREAM_LEFTOVER = 21,
    PATCH_PROGRAM_READ_ERROR = 23,
    PATCH_NOT_EXECUTABLE = 24,
    PATCH_DISASSEMBLY_FAILED = 25,
    PATCH_ASSEMBLY_FAILED = 26,
    PATCH_TRIM_FAILED = 28,
};

} // namespace vnpatch

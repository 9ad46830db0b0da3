// ARM and Thumb branch coding: a branch instruction is split into a 16-bit
// compressed op (everything but the displacement) and a relative target
// (target address minus the instruction's address), and put back together.
// The compressed op is stored as the branch's op in encoded programs, so its
// bit layout is part of the patch format.
#pragma once

#include <cstdint>

namespace vnpatch {

// The branch forms. Bits 12 to 15 of a compressed op hold the kind plus one.
enum ArmBranchKind : uint32_t {
    // Thumb 16-bit conditional branch (halfword bits 12-15 = 1101), 2 bytes.
    ARM_BRANCH_THUMB_COND = 0,
    // Thumb 16-bit unconditional branch (bits 11-15 = 11100), 2 bytes.
    ARM_BRANCH_THUMB = 1,
    // ARM B or BL (word bits 25-27 = 101), 4 bytes.
    ARM_BRANCH_ARM = 2,
    // Thumb-2 BL or BLX (second halfword bit 12 or 14 set), 4 bytes.
    ARM_BRANCH_THUMB2_LINK = 3,
    // Thumb-2 conditional branch (second halfword bits 12 and 14 clear), 4 bytes.
    ARM_BRANCH_THUMB2_COND = 4,
};

// Bytes the instruction of a kind occupies: 2, 2, 4, 4, 4; 0 for an
// unknown kind.
uint16_t ArmBranchSize(uint32_t kind);

// The instruction is given as read from the file: kinds 0 and 1 one
// little-endian halfword; kind 2 one little-endian word; kinds 3 and 4 the
// first halfword in bits 16-31 and the second in bits 0-15. `rva` is the
// instruction's address (it matters only for Thumb-2 BLX). Fails for a kind
// above 4.
bool CompressArmBranch(uint32_t kind, uint32_t instruction, uint32_t rva, uint16_t *compressedOp,
                       uint32_t *relativeTarget);

// The inverse: gives the instruction in the same form. Fails for a kind
// above 4.
bool DecompressArmBranch(uint32_t kind, uint16_t compressedOp, uint32_t relativeTarget, uint32_t *instruction);

} // namespace vnpatch

/*
 * Splits five ARM and Thumb branch forms into a 16-bit op and a target measured from the
 * instruction's own address, and rebuilds the instruction from that pair. The op holds the fields
 * other than the displacement, with the kind plus one in its top four bits. Compression gathers
 * the scattered offset bits and adds the form's PC bias. Decompression subtracts the same bias and
 * puts the bits back. Only the Thumb-2 link form uses the address, and it records its bias in the
 * op.
 */
#include "armbranch.h"

namespace vnpatch {

namespace {

// Sign-extends the low `bits` bits of x.
uint32_t SignExtend(uint32_t x, unsigned bits)
{
    // For bits 9 and x 0x1FE: sign is 0x100, value 0x1FE, value ^ sign is 0xFE, and 0xFE - 0x100
    // wraps to 0xFFFFFFFE, that is -2.
    const uint32_t sign = 1u << (bits - 1);
    const uint32_t value = x & ((sign << 1) - 1);
    return (value ^ sign) - sign;
}

uint32_t Bit(uint32_t x, unsigned n)
{
    return (x >> n) & 1;
}

} // namespace

uint16_t ArmBranchSize(uint32_t kind)
{
    switch (kind) {
    case ARM_BRANCH_THUMB_COND:
    case ARM_BRANCH_THUMB:
        return 2;
    case ARM_BRANCH_ARM:
    case ARM_BRANCH_THUMB2_LINK:
    case ARM_BRANCH_THUMB2_COND:
        return 4;
    default:
        return 0;
    }
}

bool CompressArmBranch(uint32_t kind, uint32_t i, uint32_t rva, uint16_t *compressedOp, uint32_t *relativeTarget)
{
    uint32_t op;
    uint32_t target;
    switch (kind) {
    case ARM_BRANCH_THUMB_COND:
        // For halfword 0xD1FE the offset 0xFE << 1 sign-extends to -4, so the target is 0, and op
        // is 0x10D1; decompressing gives 0xD100 | ((0 - 4) >> 1 & 0xFF) = 0xD1FE again.
        target = SignExtend((i & 0xFF) << 1, 9) + 4;
        op = (i >> 8) | 0x1000;
        break;
    case ARM_BRANCH_THUMB:
        target = SignExtend((i & 0x7FF) << 1, 12) + 4;
        op = (i >> 11) | 0x2000;
        break;
    case ARM_BRANCH_ARM:
        target = SignExtend((i & 0xFFFFFF) << 2, 26) + 8;
        op = (i >> 24) | 0x3000;
        break;
    case ARM_BRANCH_THUMB2_LINK: {
        const uint32_t s = Bit(i, 26);
        // The encoding stores J1 and J2, and I = NOT(J XOR S) gives offset bits 23 and 22.
        const uint32_t i1 = (Bit(i, 13) ^ s) ^ 1;
        const uint32_t i2 = (Bit(i, 11) ^ s) ^ 1;
        const uint32_t v =
            SignExtend(s << 24 | i1 << 23 | i2 << 22 | ((i >> 16) & 0x3FF) << 12 | (i & 0x7FF) << 1, 25);
        // BLX targets are word aligned and relative to the aligned PC; the
        // addend, 4 or 2, is remembered in the op so that the expansion
        // needs no address.
        uint32_t addend = 4;
        uint32_t marker = 0x400;
        const bool linkExchange = Bit(i, 14) && !Bit(i, 12);
        // With rva 0x1002 the aligned PC is 0x1004, only 2 past the instruction.
        if (linkExchange && (rva & 3) != 0) {
            addend = 2;
            marker = 0x200;
        }
        target = v + addend;
        // Bits 3-7 keep the first halfword's top five bits, bits 2, 1 and 0 keep bits 15, 14 and
        // 12 of the second, and bits 8-11 hold the addend.
        op = 0x4000 | marker | (i >> 27) << 3 | Bit(i, 15) << 2 | Bit(i, 14) << 1 | Bit(i, 12);
        break;
    }
    case ARM_BRANCH_THUMB2_COND: {
        const uint32_t s = Bit(i, 26);
        const uint32_t j1 = Bit(i, 13);
        const uint32_t j2 = Bit(i, 11);
        const uint32_t v = SignExtend(s << 20 | j1 << 19 | j2 << 18 | ((i >> 16) & 0x3F) << 12 | (i & 0x7FF) << 1, 21);
        target = v + 4;
        op = ((i >> 22) & 0xF) | 0x5000;
        break;
    }
    default:
        return false;
    }
    *compressedOp = static_cast<uint16_t>(op);
    *relativeTarget = target;
    return true;
}

bool DecompressArmBranch(uint32_t kind, uint16_t compressedOp, uint32_t t, uint32_t *instruction)
{
    const uint32_t op = compressedOp;
    uint32_t w;
    switch (kind) {
    case ARM_BRANCH_THUMB_COND:
        w = ((op & 0xFFF) << 8) | (((t - 4) >> 1) & 0xFF);
        break;
    case ARM_BRANCH_THUMB:
        w = ((op & 0xFFF) << 11) | (((t - 4) >> 1) & 0x7FF);
        break;
    case ARM_BRANCH_ARM:
        // The kind's 3 in bits 12-15 is shifted out of the 32 bits.
        w = (op << 24) | (((t - 8) >> 2) & 0xFFFFFF);
        break;
    case ARM_BRANCH_THUMB2_LINK: {
        // The marker bits 8-11 are the addend chosen by compression, so no address is needed here.
        const uint32_t addend = (op >> 8) & 0xF;
        const uint32_t u = t - addend;
        const uint32_t s = Bit(u, 24);
        w = (op & 0xF8) << 24 | (op & 4) << 13 | (op & 2) << 13 | (op & 1) << 12 | s << 26 | ((u & 0x3FF000) << 4) |
            ((u & 0xFFE) >> 1) | (Bit(u, 22) ^ s ^ 1) << 11 | (Bit(u, 23) ^ s ^ 1) << 13;
        break;
    }
    case ARM_BRANCH_THUMB2_COND: {
        const uint32_t u = t - 4;
        // Only the condition is stored. The constant restores the fixed first-halfword bits and
        // bit 15 of the second.
        w = 0xF0008000 | (op & 0xF) << 22 | ((u & 0x3F000) << 4) | ((u & 0xFFE) >> 1) | Bit(u, 20) << 26 |
            Bit(u, 18) << 11 | Bit(u, 19) << 13;
        break;
    }
    default:
        return false;
    }
    *instruction = w;
    return true;
}

} // namespace vnpatch

/*
 * Checks that CompressArmBranch and DecompressArmBranch are exact inverses for each ARM and Thumb
 * branch form. Compress turns an instruction and its address into a 16-bit op and a 32-bit target,
 * and Decompress rebuilds the instruction from the kind, op and target alone. Hand-worked rows pin
 * exact op and target values, seeded random instructions cover the other bit patterns of each
 * form, and further tests cover BLX alignment and unknown kinds.
 */
#include "armbranch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>

using namespace vnpatch;

namespace {

// One hand-worked branch: the instruction at address rva must compress to exactly op and target,
// and op and target must expand back to the instruction.
struct KnownBranch
{
    const char *name;
    uint32_t kind;
    uint32_t instruction;
    uint32_t rva;
    uint16_t op;
    // target is the displacement from the instruction's own address. Every branch to itself has
    // target 0, and in ThumbCondBranchForward the 8-bit field 3 gives 3 * 2 plus the Thumb
    // read-ahead of 4, which is 10.
    uint32_t target;
};

// Lets gtest print a row by its name rather than its bytes.
void PrintTo(const KnownBranch &c, std::ostream *os)
{
    *os << c.name;
}

// Branches whose fields were worked out by hand from the instruction sets'
// encodings.
const KnownBranch kKnownBranches[] = {
    {"ThumbCondBranchToSelf", ARM_BRANCH_THUMB_COND, 0xD0FE, 0x100, 0x10D0, 0},
    {"ThumbCondBranchForward", ARM_BRANCH_THUMB_COND, 0xD103, 0x100, 0x10D1, 10},
    {"ThumbBranchToSelf", ARM_BRANCH_THUMB, 0xE7FE, 0x100, 0x201C, 0},
    {"ThumbBranchBackward", ARM_BRANCH_THUMB, 0xE7F0, 0x100, 0x201C, 0xFFFFFFE4},
    {"ArmBranchToSelf", ARM_BRANCH_ARM, 0xEAFFFFFE, 0x8000, 0x30EA, 0},
    {"ArmBranchLinkForward", ARM_BRANCH_ARM, 0xEB000010, 0x8000, 0x30EB, 0x48},
    {"Thumb2BranchLinkToSelf", ARM_BRANCH_THUMB2_LINK, 0xF7FFFFFE, 0x8000, 0x44F7, 0},
    // BLX: the addend follows the instruction's alignment.
    {"Thumb2BlxAligned", ARM_BRANCH_THUMB2_LINK, 0xF7FFEFFE, 0x8000, 0x44F6, 0},
    {"Thumb2BlxHalfAligned", ARM_BRANCH_THUMB2_LINK, 0xF7FFEFFE, 0x8002, 0x42F6, 0xFFFFFFFE},
    {"Thumb2CondBranchToSelf", ARM_BRANCH_THUMB2_COND, 0xF43FAFFE, 0x8000, 0x5000, 0},
    {"Thumb2CondBranchNeForward", ARM_BRANCH_THUMB2_COND, 0xF0408004, 0x8000, 0x5001, 12},
};

class KnownBranchTest : public ::testing::TestWithParam<KnownBranch>
{
};

TEST_P(KnownBranchTest, CompressesToOpAndTargetAndExpandsBack)
{
    const KnownBranch &b = GetParam();
    uint16_t op = 0;
    // target starts nonzero, so a Compress that left it untouched could not pass for the rows
    // whose target is 0.
    uint32_t target = 0x12345678;
    ASSERT_TRUE(CompressArmBranch(b.kind, b.instruction, b.rva, &op, &target));
    EXPECT_EQ(op, b.op);
    EXPECT_EQ(target, b.target);

    uint32_t instruction = 0;
    ASSERT_TRUE(DecompressArmBranch(b.kind, b.op, b.target, &instruction));
    EXPECT_EQ(instruction, b.instruction);
}

INSTANTIATE_TEST_SUITE_P(ArmBranch, KnownBranchTest, ::testing::ValuesIn(kKnownBranches),
                         [](const ::testing::TestParamInfo<KnownBranch> &info) { return info.param.name; });

// Random instructions of each form: the bits that select the form are
// fixed, every other bit is random.
struct BranchForm
{
    const char *name;
    uint32_t kind;
    // Bits in fixedMask are forced to fixedBits, which selects the form; size is what
    // ArmBranchSize must report for the kind.
    uint32_t fixedMask;
    uint32_t fixedBits;
    uint16_t size;
};

void PrintTo(const BranchForm &c, std::ostream *os)
{
    *os << c.name;
}

// Both Thumb2 link rows use one kind. The BL row forces bits 15 and 12 of the low halfword set,
// and the BLX row forces bit 14 set and bit 12 clear, so each covers one case of that kind.
const BranchForm kForms[] = {
    {"ThumbCond", ARM_BRANCH_THUMB_COND, 0xFFFFF000, 0x0000D000, 2},
    {"Thumb", ARM_BRANCH_THUMB, 0xFFFFF800, 0x0000E000, 2},
    {"Arm", ARM_BRANCH_ARM, 0x0E000000, 0x0A000000, 4},
    {"Thumb2Link", ARM_BRANCH_THUMB2_LINK, 0xF8009000, 0xF0009000, 4},   // BL
    {"Thumb2Blx", ARM_BRANCH_THUMB2_LINK, 0xF8005000, 0xF0004000, 4},    // BLX
    {"Thumb2Cond", ARM_BRANCH_THUMB2_COND, 0xF800D000, 0xF0008000, 4},
};

class BranchFormTest : public ::testing::TestWithParam<BranchForm>
{
};

TEST_P(BranchFormTest, RandomInstructionsRoundTrip)
{
    const BranchForm &form = GetParam();
    EXPECT_EQ(ArmBranchSize(form.kind), form.size);
    // The seed depends only on the form, so each form replays the same 20000 instructions on every
    // run and a failure can be reproduced.
    std::mt19937 random(form.kind * 7919 + form.fixedBits);
    for (int n = 0; n < 20000; ++n) {
        const uint32_t instruction = (random() & ~form.fixedMask) | form.fixedBits;
        // Thumb code sits at even addresses, ARM code at multiples of 4.
        const uint32_t rva = random() & (form.kind == ARM_BRANCH_ARM ? ~3u : ~1u);
        uint16_t op;
        uint32_t target;
        ASSERT_TRUE(CompressArmBranch(form.kind, instruction, rva, &op, &target));
        // The top four bits of op carry the kind plus one, so op alone tells which form it came
        // from; kind 0 gives 1, as in op 0x10D0.
        EXPECT_EQ(op >> 12, form.kind + 1);
        uint32_t expanded;
        ASSERT_TRUE(DecompressArmBranch(form.kind, op, target, &expanded));
        // Prints the address, op and target in hex on failure, so the case can be added as a
        // known-branch row.
        ASSERT_EQ(expanded, instruction) << std::hex << "rva " << rva << " op " << op << " target " << target;
    }
}

INSTANTIATE_TEST_SUITE_P(ArmBranch, BranchFormTest, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<BranchForm> &info) { return info.param.name; });

// The same BLX encoding at a 4-aligned and at a half-aligned address. Bits 8 to 11 of op hold 4 or
// 2, and the targets differ by 2 because the destination counts from the address rounded down to
// 4.
TEST(ArmBranch, BlxOpRecordsTheAlignmentOfItsAddress)
{
    uint16_t alignedOp, halfOp;
    uint32_t alignedTarget, halfTarget;
    ASSERT_TRUE(CompressArmBranch(ARM_BRANCH_THUMB2_LINK, 0xF000E800, 0x1000, &alignedOp, &alignedTarget));
    ASSERT_TRUE(CompressArmBranch(ARM_BRANCH_THUMB2_LINK, 0xF000E800, 0x1002, &halfOp, &halfTarget));
    EXPECT_EQ(alignedOp & 0xF00, 0x400);
    EXPECT_EQ(halfOp & 0xF00, 0x200);
    EXPECT_EQ(alignedTarget - halfTarget, 2u);
    // BL (bit 12 set) always takes the addend 4, whatever the address.
    uint16_t blOp;
    uint32_t blTarget;
    ASSERT_TRUE(CompressArmBranch(ARM_BRANCH_THUMB2_LINK, 0xF000F800, 0x1002, &blOp, &blTarget));
    EXPECT_EQ(blOp & 0xF00, 0x400);
    EXPECT_EQ(blTarget, 4u);
}

// Kinds 5, 6 and all-ones are refused by both functions, and ArmBranchSize reports 0 for them; the
// checks after the loop show the outputs keep the values they had before.
TEST(ArmBranch, UnknownKindFailsBothWays)
{
    uint16_t op = 0xAAAA;
    uint32_t target = 0xBBBB;
    uint32_t instruction = 0xCCCC;
    for (uint32_t kind : {5u, 6u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(CompressArmBranch(kind, 0xEAFFFFFE, 0, &op, &target));
        EXPECT_FALSE(DecompressArmBranch(kind, 0x30EA, 0, &instruction));
        EXPECT_EQ(ArmBranchSize(kind), 0);
    }
    EXPECT_EQ(op, 0xAAAA);
    EXPECT_EQ(target, 0xBBBBu);
    EXPECT_EQ(instruction, 0xCCCCu);
}

} // namespace

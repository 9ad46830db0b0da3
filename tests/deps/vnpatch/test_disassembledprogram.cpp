/*
 * Exercises DisassembledProgram, the instruction list that a disassembler fills, from label lookup
 * through trimming to encoding. Labels live in two maps keyed by address, rel32 and abs32. Each
 * lookup raises a use count, NumberLabels or AssignRemainingIndexes gives them indexes, and
 * instructions point at labels. The Put calls append instructions, and they stop working once
 * growing the list has failed. TrimLabels may turn rarely used ARM branches back into byte runs.
 * EncodeProgram or BuildEncodedProgram then splits the list into tables of ops, origins, copy
 * runs, label addresses and label indexes, and every referenced label must be numbered first.
 */
#include "disassembledprogram.h"
#include "encodedprogram.h"
#include "logcapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

using namespace vnpatch;

namespace {

// Lets unique_ptr release an EncodedProgram through FreeEncodedProgram.
struct EncodedDeleter
{
    void operator()(EncodedProgram *p) const { FreeEncodedProgram(p); }
};
using EncodedPtr = std::unique_ptr<EncodedProgram, EncodedDeleter>;

// Copies a table into a vector, so gtest can compare and print its whole contents at once.
std::vector<uint32_t> Entries(const GrowableArray<uint32_t> &table)
{
    return std::vector<uint32_t>(table.begin(), table.end());
}

std::vector<uint8_t> Entries(const GrowableArray<uint8_t> &table)
{
    return std::vector<uint8_t>(table.begin(), table.end());
}

// Collects the op of each instruction in list order, so a whole program can be compared in one
// expectation.
std::vector<InstructionOp> Ops(const DisassembledProgram &program)
{
    std::vector<InstructionOp> ops;
    for (const Instruction *instruction : program.Instructions())
        ops.push_back(instruction->Op());
    return ops;
}

// Two lookups of one address return the same label with count 2 and index -1, meaning unnumbered.
// The abs32 map is separate, so the same address there yields a different label with its own count
// of 1.
TEST(DisassembledProgram, LabelLookupsCountUsesPerMap)
{
    DisassembledProgram program(WIN_32_X86);
    Label *first = program.Rel32LabelAt(0x1234);
    Label *second = program.Rel32LabelAt(0x1234);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->count, 2);
    EXPECT_EQ(first->index, -1);
    EXPECT_EQ(first->rva, 0x1234u);

    Label *absolute = program.Abs32LabelAt(0x1234);
    EXPECT_NE(absolute, first);
    EXPECT_EQ(absolute->count, 1);
    EXPECT_EQ(program.Rel32Labels().size(), 1u);
    EXPECT_EQ(program.Abs32Labels().size(), 1u);
}

// Indexes follow ascending address within each map, whatever the creation order: in abs32, 0x1000
// gets 0 and 0x3000 gets 1, while the only rel32 label also gets 0.
TEST(DisassembledProgram, NumberLabelsGoesByAddressWithinEachMap)
{
    DisassembledProgram program(WIN_32_X86);
    Label *abs3000 = program.Abs32LabelAt(0x3000);
    Label *abs1000 = program.Abs32LabelAt(0x1000);
    Label *rel2000 = program.Rel32LabelAt(0x2000);
    program.NumberLabels();
    EXPECT_EQ(abs3000->index, 1);
    EXPECT_EQ(abs1000->index, 0);
    EXPECT_EQ(rel2000->index, 0);
}

// The first numbering gives rel32 0x20 index 0 and 0x30 index 1. Adding 0x10 and numbering again
// orders by address, so 0x10, 0x20 and 0x30 get 0, 1 and 2, and `late` moves from 1 to 2. The
// second pass logs three messages.
TEST(DisassembledProgram, RenumberingReportsEachNumberedLabel)
{
    DisassembledProgram program(WIN_32_X86);
    program.Abs32LabelAt(0x10);
    Label *late = program.Rel32LabelAt(0x30);
    program.Rel32LabelAt(0x20);
    program.NumberLabels();
    vntest::LogCapture log;
    program.Rel32LabelAt(0x10);
    program.NumberLabels();
    EXPECT_EQ(log.messages(), std::vector<std::string>(3, "REACHED UNREACHABLE"));
    EXPECT_EQ(late->index, 2);
}

// A null label is refused by each of the three reference puts. Each refusal logs one message, and
// nothing is appended.
TEST(DisassembledProgram, ReferenceWithoutLabelIsRefused)
{
    DisassembledProgram program(ELF_32_ARM);
    const uint8_t branch[4] = {};
    vntest::LogCapture log;
    EXPECT_FALSE(program.PutRel32(nullptr));
    EXPECT_FALSE(program.PutAbs32(nullptr));
    EXPECT_FALSE(program.PutRel32Arm(0x30EA, nullptr, branch, 4));
    EXPECT_EQ(log.messages(), std::vector<std::string>(3, "REACHED UNREACHABLE"));
    EXPECT_EQ(program.Instructions().Count(), 0u);
}

// PutByte keeps only the low 8 bits and shares one instruction object per value, so 0x141 gives
// the same pointer as 0x41, and list positions 0 and 2 compare equal.
TEST(DisassembledProgram, SingleBytesShareOneRecordPerValue)
{
    DisassembledProgram program(WIN_32_X86);
    ASSERT_TRUE(program.PutByte(0x41));
    ASSERT_TRUE(program.PutByte(0x42));
    ASSERT_TRUE(program.PutByte(0x141)); // only the low 8 bits count
    const auto &list = program.Instructions();
    ASSERT_EQ(list.Count(), 3u);
    EXPECT_EQ(list[0], list[2]);
    EXPECT_NE(list[0], list[1]);
    EXPECT_EQ(list[0]->Op(), INSN_BYTE);
    EXPECT_EQ(list[0]->Info(), 0x41u);
    EXPECT_EQ(list[1]->Info(), 0x42u);
}

// After 64 successful appends, a forced allocation failure makes the next append fail. The list is
// then emptied and marked failed, and later PutOrigin and PutByte calls keep returning false even
// after allocations are allowed again.
TEST(DisassembledProgram, FailedGrowthReleasesTheListForGood)
{
    // The sanitizer's leak check sees whether the released instructions
    // really went away.
    DisassembledProgram program(WIN_32_X86);
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(program.PutOrigin(i));
        ASSERT_TRUE(program.PutByte(i));
    }
    FailTableAllocationsForTesting(1);
    EXPECT_FALSE(program.PutRel32(program.Rel32LabelAt(5)));
    // Allocation failures are switched off again so that later tests are not affected.
    FailTableAllocationsForTesting(0);
    EXPECT_EQ(program.Instructions().Count(), 0u);
    EXPECT_TRUE(program.Instructions().Failed());
    EXPECT_FALSE(program.PutOrigin(1));
    EXPECT_FALSE(program.PutByte(1));
}

// An ARM program whose rel32 label at 0x100 is used five times and whose
// label at 0x200 is used six times.
struct ArmProgram
{
    // Builds five 4-byte branches into `rare`, all to rel32 0x100, then two plain bytes, then six
    // 2-byte branches into `frequent`, all to 0x200, then one abs32 reference. The closing
    // numbering gives rel32 0x100 index 0 and 0x200 index 1.
    ArmProgram()
    {
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(program.PutRel32Arm(0x30EA, program.Rel32LabelAt(0x100), rare + 4 * i, 4));
        EXPECT_TRUE(program.PutBytes(plain, 2));
        for (int i = 0; i < 6; ++i)
            EXPECT_TRUE(program.PutRel32Arm(0x10D0, program.Rel32LabelAt(0x200), frequent + 2 * i, 2));
        EXPECT_TRUE(program.PutAbs32(program.Abs32LabelAt(0x100)));
        program.NumberLabels();
    }

    // The buffers are declared before `program` and live as long as it, since the branch and byte
    // instructions point into them.
    uint8_t rare[20] = {};
    uint8_t frequent[12] = {};
    uint8_t plain[2] = {};
    DisassembledProgram program{ELF_32_ARM};
};

// With threshold 5, rel32 0x100 (five uses) is dropped and its branches become byte runs over
// their original bytes. Label 0x200 (six uses) survives, and the abs32 map is not trimmed.
TEST(DisassembledProgram, TrimDropsArmLabelsUsedAtMostFiveTimes)
{
    ArmProgram arm;
    vntest::LogCapture log;
    ASSERT_EQ(TrimProgramLabels(&arm.program), PATCH_OK);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"TrimLabels: threshold 5"});

    ASSERT_EQ(arm.program.Rel32Labels().size(), 1u);
    EXPECT_EQ(arm.program.Rel32Labels().begin()->first, 0x200u);
    EXPECT_EQ(arm.program.Abs32Labels().size(), 1u);

    const auto &list = arm.program.Instructions();
    // Five converted runs, one plain run, six branches and one abs32 reference make 13
    // instructions.
    ASSERT_EQ(list.Count(), 13u);
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(list[i]->Op(), INSN_BYTES);
        const auto *bytes = static_cast<const BytesInstruction *>(list[i]);
        EXPECT_EQ(bytes->Bytes(), arm.rare + 4 * i);
        EXPECT_EQ(bytes->Length(), 4u);
    }
    // The plain 2-byte run stays its own instruction; it is not merged with the converted runs in
    // the list.
    EXPECT_EQ(list[5]->Op(), INSN_BYTES);
    for (uint32_t i = 6; i < 12; ++i)
        EXPECT_EQ(list[i]->Op(), INSN_REL32_ARM);
    EXPECT_EQ(list[12]->Op(), INSN_ABS32);

    // The surviving label keeps its index 1; the table fills the gap at 0.
    EncodedPtr encoded;
    EncodedProgram *raw = nullptr;
    ASSERT_EQ(EncodeProgram(&arm.program, &raw), PATCH_OK);
    encoded.reset(raw);
    EXPECT_EQ(Entries(encoded->Rel32Rvas()), (std::vector<uint32_t>{0, 0x200}));
    EXPECT_EQ(Entries(encoded->Rel32Ix()), std::vector<uint32_t>(6, 1));
    // The five 4-byte runs and the 2-byte run are adjacent, so encoding merges them into one copy
    // of 5*4 + 2 = 22 bytes.
    EXPECT_EQ(Entries(encoded->CopyCounts()), std::vector<uint32_t>{22});
}

// For every non-ARM kind, TrimLabels returns true and logs nothing. Both labels and both
// instructions are kept, even the INSN_REL32_ARM one.
TEST(DisassembledProgram, TrimLeavesOtherKindsAlone)
{
    for (ExecutableKind kind : {WIN_32_X86, EXE_ELF_32_X86, WIN_32_X64, ELF_64_X64, MACHO_X86, MACHO_X64}) {
        DisassembledProgram program(kind);
        const uint8_t branch[2] = {};
        ASSERT_TRUE(program.PutRel32Arm(0x10D0, program.Rel32LabelAt(0x100), branch, 2));
        ASSERT_TRUE(program.PutRel32(program.Rel32LabelAt(0x200)));
        vntest::LogCapture log;
        EXPECT_TRUE(program.TrimLabels());
        EXPECT_TRUE(log.messages().empty());
        EXPECT_EQ(program.Rel32Labels().size(), 2u);
        EXPECT_EQ(Ops(program), (std::vector<InstructionOp>{INSN_REL32_ARM, INSN_REL32}));
    }
}

// The only label has a single use, under the threshold, and a branch with no bytes and length 0
// cannot become a byte run, so trimming reports PATCH_TRIM_FAILED.
TEST(DisassembledProgram, TrimFailsOnABranchWithoutBytes)
{
    DisassembledProgram program(ELF_32_ARM);
    ASSERT_TRUE(program.PutRel32Arm(0x10D0, program.Rel32LabelAt(0x100), nullptr, 0));
    EXPECT_EQ(TrimProgramLabels(&program), PATCH_TRIM_FAILED);
}

TEST(DisassembledProgram, EmptyProgramEncodesToEmptyTables)
{
    DisassembledProgram program(ELF_64_X64);
    program.SetImageBase(0x123456789ull);
    // `raw` starts as a non-null dummy value that is never dereferenced. This shows EncodeProgram
    // overwrites it on success.
    EncodedProgram *raw = reinterpret_cast<EncodedProgram *>(1);
    ASSERT_EQ(EncodeProgram(&program, &raw), PATCH_OK);
    EncodedPtr encoded(raw);
    // The image base passes through even when there are no instructions, and all eight tables are
    // empty.
    EXPECT_EQ(encoded->ImageBase(), 0x123456789ull);
    EXPECT_EQ(encoded->Ops().Count() + encoded->Origins().Count() + encoded->CopyCounts().Count() +
                  encoded->CopyBytes().Count() + encoded->Abs32Rvas().Count() + encoded->Rel32Rvas().Count() +
                  encoded->Abs32Ix().Count() + encoded->Rel32Ix().Count(),
              0u);
}

struct PeRelocsCase
{
    const char *name;
    ExecutableKind kind;
    uint32_t op;
};

// Makes gtest print the case name instead of a byte dump of the struct.
void PrintTo(const PeRelocsCase &c, std::ostream *os)
{
    *os << c.name;
}

class PeRelocsEncoding : public ::testing::TestWithParam<PeRelocsCase>
{
};

// PutPeRelocs encodes as OP_PE_RELOCS only for WIN_32_X86. The other two kinds tested, including
// MACHO_X86, get OP_PE64_RELOCS.
TEST_P(PeRelocsEncoding, OpFollowsTheProgramKind)
{
    DisassembledProgram program(GetParam().kind);
    ASSERT_TRUE(program.PutPeRelocs());
    EncodedPtr encoded(program.BuildEncodedProgram());
    ASSERT_TRUE(encoded);
    EXPECT_EQ(Entries(encoded->Ops()), std::vector<uint32_t>{GetParam().op});
}

INSTANTIATE_TEST_SUITE_P(DisassembledProgram, PeRelocsEncoding,
                         ::testing::Values(PeRelocsCase{"Pe32", WIN_32_X86, OP_PE_RELOCS},
                                           PeRelocsCase{"Pe32Plus", WIN_32_X64, OP_PE64_RELOCS},
                                           PeRelocsCase{"AnyOtherKind", MACHO_X86, OP_PE64_RELOCS}),
                         [](const ::testing::TestParamInfo<PeRelocsCase> &info) { return info.param.name; });

// The byte 0xE8 and the three file bytes form one OP_COPY of 4. The lone 0x90 adds a byte but no
// count. The ARM branch writes its compressed op 0x10D0 as the op and takes its index from the
// rel32 table. The empty run adds count 0.
TEST(DisassembledProgram, EveryInstructionKindEncodes)
{
    const uint8_t file[] = {0x10, 0x11, 0x12, 0xFE, 0xD0};
    DisassembledProgram program(ELF_32_ARM);
    program.SetImageBase(0x8000);
    ASSERT_TRUE(program.PutOrigin(0x1000));
    ASSERT_TRUE(program.PutByte(0xE8));
    ASSERT_TRUE(program.PutBytes(file, 3)); // merges with the byte before
    ASSERT_TRUE(program.PutRel32(program.Rel32LabelAt(0x3000)));
    ASSERT_TRUE(program.PutAbs32(program.Abs32LabelAt(0x2000)));
    ASSERT_TRUE(program.PutAbs32(program.Abs32LabelAt(0x1000)));
    ASSERT_TRUE(program.PutByte(0x90)); // a lone byte stays OP_COPY_BYTE
    ASSERT_TRUE(program.PutPeRelocs());
    ASSERT_TRUE(program.PutElfRelocs());
    ASSERT_TRUE(program.PutElfArmRelocs());
    ASSERT_TRUE(program.PutRel32Arm(0x10D0, program.Rel32LabelAt(0x1000), file + 3, 2));
    ASSERT_TRUE(program.PutBytes(file, 0)); // an empty run after no copy
    program.NumberLabels();

    EncodedPtr encoded(program.BuildEncodedProgram());
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->ImageBase(), 0x8000u);
    EXPECT_EQ(Entries(encoded->Ops()),
              (std::vector<uint32_t>{OP_ORIGIN, OP_COPY, OP_REL32, OP_ABS32, OP_ABS32, OP_COPY_BYTE, OP_PE64_RELOCS,
                                     OP_ELF_RELOCS, OP_ELF_ARM_RELOCS, 0x10D0, OP_COPY}));
    EXPECT_EQ(Entries(encoded->Origins()), std::vector<uint32_t>{0x1000});
    EXPECT_EQ(Entries(encoded->CopyCounts()), (std::vector<uint32_t>{4, 0}));
    // The branch's own bytes at `file + 3` are not copied, since the branch is encoded as an op
    // with a label index.
    EXPECT_EQ(Entries(encoded->CopyBytes()), (std::vector<uint8_t>{0xE8, 0x10, 0x11, 0x12, 0x90}));
    // Address tables are ordered by index: abs32 0x1000 has index 0 and 0x2000 has index 1. The
    // index tables follow use order: 0x2000 is used first (1), then 0x1000 (0). Rel32 likewise:
    // the rel32 op uses 0x3000 (1), and the ARM branch uses 0x1000 (0).
    EXPECT_EQ(Entries(encoded->Abs32Rvas()), (std::vector<uint32_t>{0x1000, 0x2000}));
    EXPECT_EQ(Entries(encoded->Abs32Ix()), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(Entries(encoded->Rel32Rvas()), (std::vector<uint32_t>{0x1000, 0x3000}));
    EXPECT_EQ(Entries(encoded->Rel32Ix()), (std::vector<uint32_t>{1, 0}));
}

// The label keeps index -1 because NumberLabels is never called. Encoding then returns
// PATCH_FAILED and leaves `raw` null.
TEST(DisassembledProgram, UnnumberedLabelsCannotBeEncoded)
{
    DisassembledProgram program(WIN_32_X86);
    ASSERT_TRUE(program.PutRel32(program.Rel32LabelAt(0x10)));
    EncodedProgram *raw = nullptr;
    EXPECT_EQ(EncodeProgram(&program, &raw), PATCH_FAILED);
    EXPECT_EQ(raw, nullptr);
}

// `rvas` are rel32 label addresses in creation order, `preassigned` are the indexes set before
// filling (-1 for none), and `log` holds the lines expected for the rel32 map.
struct IndexFillCase
{
    const char *name;
    std::vector<uint32_t> rvas;
    std::vector<int32_t> preassigned;
    std::vector<int32_t> expected;
    std::vector<std::string> log;
};

void PrintTo(const IndexFillCase &c, std::ostream *os)
{
    *os << c.name;
}

class IndexFill : public ::testing::TestWithParam<IndexFillCase>
{
};

TEST_P(IndexFill, KeepsAssignedIndexesAndFillsTheRest)
{
    const IndexFillCase &c = GetParam();
    DisassembledProgram program(WIN_32_X86);
    std::vector<Label *> labels;
    for (size_t i = 0; i < c.rvas.size(); ++i) {
        labels.push_back(program.Rel32LabelAt(c.rvas[i]));
        labels.back()->index = c.preassigned[i];
    }
    vntest::LogCapture log;
    program.AssignRemainingIndexes();
    std::vector<int32_t> indexes;
    for (Label *label : labels)
        indexes.push_back(label->index);
    EXPECT_EQ(indexes, c.expected);
    // The empty abs32 map reports first.
    std::vector<std::string> expectedLog{"0 of 0 labels pre-assigned", "  fill forward 0  backward 0  infill 0"};
    expectedLog.insert(expectedLog.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(log.messages(), expectedLog);
}

// ForwardThenBackward: 30 follows 20's 3 and gets 4, and 50 follows 40's 0 and gets 1; 10 precedes
// 20 and takes 2, the one backward fill. InfillTakesTheLowestFree: nothing follows or precedes in
// reach, so 10 and 20 take the lowest free indexes, 1 and 2. NothingAssigned: all three count as
// forward fills, giving 0, 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    DisassembledProgram, IndexFill,
    ::testing::Values(
        IndexFillCase{"ForwardThenBackward",
                      {10, 20, 30, 40, 50},
                      {-1, 3, -1, 0, -1},
                      {2, 3, 4, 0, 1},
                      {"2 of 5 labels pre-assigned", "  fill forward 2  backward 1  infill 0"}},
        IndexFillCase{"LastLabelTakesTheLastIndex",
                      {10, 20, 30, 40},
                      {2, 0, -1, -1},
                      {2, 0, 1, 3},
                      {"2 of 4 labels pre-assigned", "  fill forward 1  backward 1  infill 0"}},
        IndexFillCase{"InfillTakesTheLowestFree",
                      {10, 20, 30},
                      {-1, -1, 0},
                      {1, 2, 0},
                      {"1 of 3 labels pre-assigned", "  fill forward 0  backward 0  infill 2"}},
        IndexFillCase{"NothingAssigned",
                      {10, 20, 30},
                      {-1, -1, -1},
                      {0, 1, 2},
                      {"0 of 3 labels pre-assigned", "  fill forward 3  backward 0  infill 0"}}),
    [](const ::testing::TestParamInfo<IndexFillCase> &info) { return info.param.name; });

// PrintLabelCounts writes to stdout. Once UnassignIndexes has set the indexes back to -1, as the
// abs32 label shows, it prints nothing.
TEST(DisassembledProgram, UnassignAndPrintCounts)
{
    DisassembledProgram program(WIN_32_X86);
    program.Rel32LabelAt(0x20);
    program.Rel32LabelAt(0x10);
    program.Rel32LabelAt(0x10);
    program.Abs32LabelAt(0x10);
    program.NumberLabels();
    ::testing::internal::CaptureStdout();
    program.PrintLabelCounts();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "2\n1\n");
    program.UnassignIndexes();
    EXPECT_EQ(program.Abs32Labels().begin()->second.index, -1);
    ::testing::internal::CaptureStdout();
    program.PrintLabelCounts();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// InstructionRel32Label returns the label of both INSN_REL32 and INSN_REL32_ARM.
// InstructionAbs32Label returns a label only for INSN_ABS32. Both return null for other
// instructions, such as an origin.
TEST(DisassembledProgram, InstructionLabelAccessors)
{
    DisassembledProgram program(ELF_32_ARM);
    Label *rel = program.Rel32LabelAt(1);
    Label *abs = program.Abs32LabelAt(2);
    const uint8_t branch[2] = {};
    ASSERT_TRUE(program.PutRel32(rel));
    ASSERT_TRUE(program.PutAbs32(abs));
    ASSERT_TRUE(program.PutRel32Arm(0x10D0, rel, branch, 2));
    ASSERT_TRUE(program.PutOrigin(0));
    const auto &list = program.Instructions();
    EXPECT_EQ(DisassembledProgram::InstructionRel32Label(list[0]), rel);
    EXPECT_EQ(DisassembledProgram::InstructionAbs32Label(list[0]), nullptr);
    EXPECT_EQ(DisassembledProgram::InstructionAbs32Label(list[1]), abs);
    EXPECT_EQ(DisassembledProgram::InstructionRel32Label(list[1]), nullptr);
    EXPECT_EQ(DisassembledProgram::InstructionRel32Label(list[2]), rel);
    EXPECT_EQ(DisassembledProgram::InstructionRel32Label(list[3]), nullptr);
}

} // namespace

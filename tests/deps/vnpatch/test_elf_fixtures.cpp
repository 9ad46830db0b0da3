// The ELF disassemblers on real executables and shared objects built by
// scripts/make-elf-fixtures.sh: detection, the exact round trip through the
// encoded program, the header checks, and hostile variants of the files.
#include "armbranch.h"
#include "disassembledprogram.h"
#include "disassembler_elf32arm.h"
#include "disassembler_elf32x86.h"
#include "disassembler_elf64x64.h"
#include "executabledetection.h"
#include "programroundtrip.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

using namespace vnpatch;
using vntest::Bytes;

namespace {

// Loads a fixture file from the `elf` subdirectory of `VN_TEST_DATA_DIR`.
Bytes Fixture(const std::string &name)
{
    return vntest::readFile(std::string(VN_TEST_DATA_DIR) + "/elf/" + name);
}

// The writers store values little-endian, matching the byte order of every fixture.
void Put16(Bytes &b, size_t offset, uint16_t v)
{
    b[offset] = static_cast<uint8_t>(v);
    b[offset + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(Bytes &b, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(Bytes &b, size_t offset, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const Bytes &b, size_t offset)
{
    // The top byte is cast before shifting; promoted to int, a byte of 0x80 or more shifted by 24
    // would overflow.
    return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 | static_cast<uint32_t>(b[offset + 3]) << 24;
}

uint64_t Get64(const Bytes &b, size_t offset)
{
    return Get32(b, offset) | static_cast<uint64_t>(Get32(b, offset + 4)) << 32;
}

bool Is64(const Bytes &b)
{
    // Identification byte 4 is the ELF class, and 2 means 64-bit.
    return b[4] == 2;
}

// File offset of section header `index`.
size_t SectionHeaderOffset(const Bytes &b, int index)
{
    // `e_shoff` sits at 40 in 64-bit headers and at 32 in 32-bit ones. Section headers are 64 and
    // 40 bytes long.
    return Is64(b) ? Get64(b, 40) + 64u * index : Get32(b, 32) + 40u * index;
}

// Index of the first section of a type, -1 when there is none.
int FindSection(const Bytes &b, uint32_t type)
{
    // `e_shnum` sits at 60 or 48, and `sh_type` at +4 of each section header.
    const int count = b[Is64(b) ? 60 : 48] | b[Is64(b) ? 61 : 49] << 8;
    for (int i = 0; i < count; ++i)
        if (Get32(b, SectionHeaderOffset(b, i) + 4) == type)
            return i;
    return -1;
}

// Section header fields by their 32-bit / 64-bit offsets.
struct Field
{
    size_t offset32;
    size_t offset64;
};
// These are `sh_offset`, `sh_size` and `sh_entsize` at their 32-bit and 64-bit positions within a
// section header.
const Field kShOffset{16, 24};
const Field kShSize{20, 32};
const Field kShEntsize{36, 56};

// In 32-bit files the value is cut to 32 bits, so 0xFFFFFFFFFFFFFFF8 would be stored as
// 0xFFFFFFF8.
void SetSectionField(Bytes &b, int index, Field field, uint64_t value)
{
    const size_t at = SectionHeaderOffset(b, index);
    if (Is64(b))
        Put64(b, at + field.offset64, value);
    else
        Put32(b, at + field.offset32, static_cast<uint32_t>(value));
}

struct ProgramDeleter
{
    void operator()(DisassembledProgram *p) const { FreeDisassembledProgram(p); }
};
using ProgramPtr = std::unique_ptr<DisassembledProgram, ProgramDeleter>;

// Disassemble, then the patch road: trim, encode, serialize, read back and
// assemble, as the patcher does with the old file of an ensemble patch.
Bytes RoundTrip(const Bytes &file)
{
    DisassembledProgram *raw = nullptr;
    EXPECT_EQ(DisassembleExecutable(file.data(), file.size(), &raw), PATCH_OK);
    ProgramPtr program(raw);
    // On a failed disassembly an empty vector is returned, so the comparison with the file fails
    // instead of dereferencing null.
    if (!program)
        return {};
    Bytes out;
    EXPECT_EQ(vntest::reassembleProgram(program.get(), &out), PATCH_OK);
    return out;
}

size_t CountOps(const DisassembledProgram &program, InstructionOp op)
{
    size_t n = 0;
    for (const Instruction *insn : program.Instructions())
        n += insn->Op() == op;
    return n;
}

struct FixtureCase
{
    const char *name;
    ExecutableKind kind;
};

// Each supported kind appears twice, as a shared object and as a position-independent executable.
const FixtureCase kFixtures[] = {
    {"elf32x86.so", EXE_ELF_32_X86}, {"elf32x86.pie", EXE_ELF_32_X86}, {"elf64x64.so", ELF_64_X64},
    {"elf64x64.pie", ELF_64_X64},    {"elf32arm.so", ELF_32_ARM},      {"elf32arm.pie", ELF_32_ARM},
};

class ElfFixture : public ::testing::TestWithParam<FixtureCase> {};

// gtest names cannot contain '.', so "elf32x86.so" becomes "elf32x86_so".
std::string FixtureName(const ::testing::TestParamInfo<FixtureCase> &info)
{
    std::string name = info.param.name;
    for (char &c : name)
        if (c == '.')
            c = '_';
    return name;
}

// With or without 333 trailing random bytes, the kind is identified and the reported length equals
// the fixture's own size.
TEST_P(ElfFixture, IsIdentifiedWithItsKindAndLengthWithoutTrailingBytes)
{
    const Bytes file = Fixture(GetParam().name);
    ASSERT_GT(file.size(), 1000u);
    Bytes padded = file;
    const Bytes junk = vntest::randomBytes(333, 7);
    padded.insert(padded.end(), junk.begin(), junk.end());

    for (const Bytes *input : std::initializer_list<const Bytes *>{&file, &padded}) {
        ExecutableKind kind = UNKNOWN;
        uint32_t length = 0;
        EXPECT_EQ(IdentifyExecutable(input->data(), input->size(), &kind, &length), PATCH_OK);
        EXPECT_EQ(kind, GetParam().kind);
        EXPECT_EQ(length, file.size());
    }
}

TEST_P(ElfFixture, RoundTripsByteForByteThroughTheEncodedProgram)
{
    const Bytes file = Fixture(GetParam().name);
    Bytes padded = file;
    const Bytes junk = vntest::randomBytes(100, 3);
    padded.insert(padded.end(), junk.begin(), junk.end());
    // The trailing bytes are not part of the program.
    EXPECT_EQ(RoundTrip(padded), file);
}

// What each fixture must exercise, so that the round trip above is not
// trivially a single byte run.
TEST_P(ElfFixture, CarriesTheReferencesItWasBuiltFor)
{
    const Bytes file = Fixture(GetParam().name);
    DisassembledProgram *raw = nullptr;
    ASSERT_EQ(DisassembleExecutable(file.data(), file.size(), &raw), PATCH_OK);
    ProgramPtr program(raw);
    ASSERT_EQ(program->Kind(), GetParam().kind);
    EXPECT_EQ(program->ImageBase(), 0u);
    switch (GetParam().kind) {
    case EXE_ELF_32_X86:
        EXPECT_EQ(CountOps(*program, INSN_ELF_RELOCS), 1u);
        EXPECT_GE(program->Abs32Labels().size(), 10u);
        EXPECT_GE(CountOps(*program, INSN_REL32), 15u);
        break;
    case ELF_64_X64:
        // RELA relocations: no absolute references at all.
        EXPECT_TRUE(program->Abs32Labels().empty());
        EXPECT_EQ(CountOps(*program, INSN_ELF_RELOCS), 0u);
        EXPECT_GE(CountOps(*program, INSN_REL32), 15u);
        break;
    case ELF_32_ARM: {
        EXPECT_EQ(CountOps(*program, INSN_ELF_ARM_RELOCS), 1u);
        EXPECT_GE(program->Abs32Labels().size(), 10u);
        std::set<uint32_t> kinds;
        std::set<uint16_t> blxMarkers;
        for (const Instruction *insn : program->Instructions()) {
            if (insn->Op() != INSN_REL32_ARM)
                continue;
            const uint16_t op = static_cast<const Rel32ArmInstruction *>(insn)->CompressedOp();
            // Each compressed op's top four bits run from 1 to 5 here, so the set collects kinds 0
            // to 4, and all five must occur.
            kinds.insert((op >> 12) - 1);
            // Thumb-2 BLX: bit 14 set, bit 12 clear.
            if ((op >> 12) == 4 && (op & 2) && !(op & 1))
                blxMarkers.insert(op & 0x600);
        }
        EXPECT_EQ(kinds, (std::set<uint32_t>{0, 1, 2, 3, 4}));
        // Both alignments of the Thumb-2 BLX occur.
        EXPECT_EQ(blxMarkers, (std::set<uint16_t>{0x200, 0x400}));
        // The Thumb helper is called often enough to survive trimming.
        ASSERT_EQ(TrimProgramLabels(program.get()), PATCH_OK);
        EXPECT_GE(CountOps(*program, INSN_REL32_ARM), 6u);
        break;
    }
    default:
        // Any other kind fails the test, because `kFixtures` lists only the three ELF kinds.
        FAIL();
    }
}

INSTANTIATE_TEST_SUITE_P(Elf, ElfFixture, ::testing::ValuesIn(kFixtures), FixtureName);

// ---------------------------------------------------------------------------
// Header checks: one row per check, in the order they are made.

struct HeaderCase
{
    // `what` names the row, `fixture` is the file to change, and `mutate` edits its bytes in
    // place.
    const char *what;
    const char *fixture;
    std::function<void(Bytes &)> mutate;
    const char *reason; // null: accepted
};

// Builds the disassembler over the bytes and runs only CheckHeader, returning its failure reason,
// which is null when the header is accepted.
template <typename T>
const char *CheckWith(const Bytes &b)
{
    T disassembler(b.data(), b.size());
    disassembler.CheckHeader();
    return disassembler.FailureReason();
}

// Chooses the disassembler from the fixture name, not the bytes, because a mutation may change the
// bytes that identify the file. The prefix "elf64" selects 64-bit, "arm" anywhere selects ARM, and
// anything else selects 32-bit x86.
const char *Check(const Bytes &b, const char *fixture)
{
    const std::string name = fixture;
    if (name.find("elf64") == 0)
        return CheckWith<DisassemblerElf64X64>(b);
    if (name.find("arm") != std::string::npos)
        return CheckWith<DisassemblerElf32ARM>(b);
    return CheckWith<DisassemblerElf32X86>(b);
}

void Truncate(Bytes &b, size_t n)
{
    b.resize(n);
}

// The offsets written are type 16, machine 18, version 20, `e_phoff` 28, `e_shoff` 32 (40 in
// 64-bit), and `e_shentsize` 46 or 58. Range51Bytes is one byte short of a 52-byte ELF32 header,
// and Range63Bytes64 one short of 64. At exactly 64 bytes the size check passes, but the section
// table offset lies beyond the range. ShoffHighHalf64 and PhoffHighHalf64 set the upper 32 bits of
// a 64-bit offset. ProgramTableBeyondEnd leaves 16 bytes, less than one 32-byte program header.
const HeaderCase kHeaderCases[] = {
    {"Accepted32", "elf32x86.so", [](Bytes &) {}, nullptr},
    {"Accepted64", "elf64x64.so", [](Bytes &) {}, nullptr},
    {"ExecutableType2Accepted", "elf32x86.so", [](Bytes &b) { Put16(b, 16, 2); }, nullptr},
    {"Range51Bytes", "elf32x86.so", [](Bytes &b) { Truncate(b, 51); }, "Too small"},
    {"Range63Bytes64", "elf64x64.so", [](Bytes &b) { Truncate(b, 63); }, "Too small"},
    {"Range64Bytes64PassesSize", "elf64x64.so", [](Bytes &b) { Truncate(b, 64); },
     "Out of bounds section header table offset"},
    {"BadMagic", "elf32x86.so", [](Bytes &b) { b[1] = 'e'; }, "No Magic Number"},
    {"RelocatableObject", "elf32x86.so", [](Bytes &b) { Put16(b, 16, 1); },
     "Not an executable file or shared library"},
    {"CoreFile64", "elf64x64.so", [](Bytes &b) { Put16(b, 16, 4); }, "Not an executable file or shared library"},
    {"OtherMachine", "elf32x86.so", [](Bytes &b) { Put16(b, 18, 40); }, "Not a supported architecture"},
    // The machine decides, not the identification bytes.
    {"ClassByteNotExamined", "elf32x86.so", [](Bytes &b) { b[4] = 2; }, nullptr},
    {"Version0", "elf32x86.so", [](Bytes &b) { Put32(b, 20, 0); }, "Unknown file version"},
    {"SectionHeaderSize64In32", "elf32x86.so", [](Bytes &b) { Put16(b, 46, 64); }, "Unexpected section header size"},
    {"SectionHeaderSize40In64", "elf64x64.so", [](Bytes &b) { Put16(b, 58, 40); }, "Unexpected section header size"},
    {"ShoffAtLength", "elf32x86.so", [](Bytes &b) { Put32(b, 32, static_cast<uint32_t>(b.size())); },
     "Out of bounds section header table offset"},
    {"ShoffHighHalf64", "elf64x64.so", [](Bytes &b) { Put32(b, 44, 1); }, "Out of bounds section header table offset"},
    {"SectionTableOneByteShort", "elf32x86.so", [](Bytes &b) { Truncate(b, b.size() - 1); },
     "Out of bounds section header table"},
    {"SectionTableOneByteShort64", "elf64x64.so", [](Bytes &b) { Truncate(b, b.size() - 1); },
     "Out of bounds section header table"},
    {"SectionCountHuge", "elf32x86.so", [](Bytes &b) { Put16(b, 48, 0xFFFF); }, "Out of bounds section header table"},
    {"PhoffAtLength", "elf32x86.so", [](Bytes &b) { Put32(b, 28, static_cast<uint32_t>(b.size())); },
     "Out of bounds program header table offset"},
    {"PhoffHighHalf64", "elf64x64.so", [](Bytes &b) { Put32(b, 36, 0x80000000u); },
     "Out of bounds program header table offset"},
    {"ProgramTableBeyondEnd", "elf32x86.so",
     [](Bytes &b) { Put32(b, 28, static_cast<uint32_t>(b.size()) - 16); }, "Out of bounds program header table"},
    {"ProgramTableBeyondEnd64", "elf64x64.so", [](Bytes &b) { Put16(b, 56, 0xFFFF); },
     "Out of bounds program header table"},
};

class ElfHeaderCheck : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ElfHeaderCheck, RefusesWithItsReason)
{
    const HeaderCase &c = GetParam();
    Bytes b = Fixture(c.fixture);
    c.mutate(b);
    const char *reason = Check(b, c.fixture);
    // For an accepted row, a failure streams the actual reason, so an unexpected refusal shows
    // why.
    if (c.reason == nullptr)
        EXPECT_EQ(reason, nullptr) << reason;
    else
        EXPECT_STREQ(reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Elf, ElfHeaderCheck, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase> &info) { return info.param.what; });

// Before CheckHeader the reason is "uninitialized", and DisassembleInto refuses and appends
// nothing, so CheckHeader must come first.
TEST(ElfHeaderCheck, IsUninitializedBeforeTheCheck)
{
    const Bytes b = Fixture("elf32x86.so");
    DisassemblerElf32X86 disassembler(b.data(), b.size());
    EXPECT_STREQ(disassembler.FailureReason(), "uninitialized");
    DisassembledProgram program(EXE_ELF_32_X86);
    EXPECT_FALSE(disassembler.DisassembleInto(&program));
    EXPECT_EQ(program.Instructions().Count(), 0u);
}

TEST(ElfHeaderCheck, SectionTableEndingExactlyAtTheEndIsAccepted)
{
    // lld puts the section header table last: the file ends with it.
    for (const char *name : {"elf32x86.so", "elf64x64.so"}) {
        const Bytes b = Fixture(name);
        // The table end is `e_shoff` plus count times entry size. Its equality with the file size
        // shows that the bounds check allows an end equal to the range length.
        const uint64_t tableEnd = Is64(b) ? Get64(b, 40) + 64u * (b[60] | b[61] << 8) : Get32(b, 32) + 40u * (b[48] | b[49] << 8);
        EXPECT_EQ(tableEnd, b.size()) << name;
        EXPECT_EQ(Check(b, name), nullptr) << name;
    }
}

// A section whose end lies beyond 4 GiB must not wrap around into a short
// length: the length stays the file's, and the disassembly fails.
TEST(ElfLength, SectionEndBeyond4GiBDoesNotWrapIntoAShortLength)
{
    for (const char *name : {"elf32x86.so", "elf64x64.so"}) {
        Bytes b = Fixture(name);
        const int text = FindSection(b, 1);
        // The first PROGBITS section gets offset 0xFFFFFFF0 and size 0x20, so its end is
        // 0x100000010. Cut to 32 bits, this would wrap to 0x10.
        SetSectionField(b, text, kShOffset, 0xFFFFFFF0u);
        SetSectionField(b, text, kShSize, 0x20);
        ExecutableKind kind = UNKNOWN;
        uint32_t length = 0;
        EXPECT_EQ(IdentifyExecutable(b.data(), b.size(), &kind, &length), PATCH_OK) << name;
        EXPECT_EQ(length, b.size()) << name;
        DisassembledProgram *program = nullptr;
        EXPECT_EQ(DisassembleExecutable(b.data(), b.size(), &program), PATCH_DISASSEMBLY_FAILED) << name;
    }
}

// ---------------------------------------------------------------------------
// Hostile variants of the fixtures: refused by the header check (24) or by
// the disassembly (25), never read outside the bytes.

struct HostileCase
{
    const char *what;
    const char *fixture;
    std::function<void(Bytes &)> mutate;
    PatchStatus status;
};

// The first section of type 1, PROGBITS, which holds the program's bytes.
int Progbits(const Bytes &b)
{
    return FindSection(b, 1);
}

// Halving the file cuts off the section table, which these fixtures put last, so the header check
// refuses it with status 24. ProgbitsWrapsAround64: 0x10 + 0xFFFFFFFFFFFFFFF8 wraps to 0x8 in
// 64-bit arithmetic. Type 9 is REL, 8 is NOBITS and 3 is STRTAB. A REL entry size of 0 or 4
// differs from the 8-byte ELF32 REL entry.
const HostileCase kHostileCases[] = {
    {"Truncated", "elf32x86.so", [](Bytes &b) { b.resize(b.size() / 2); }, PATCH_NOT_EXECUTABLE},
    {"TruncatedToHeader64", "elf64x64.pie", [](Bytes &b) { b.resize(64); }, PATCH_NOT_EXECUTABLE},
    {"ProgbitsPastTheEnd", "elf32x86.so",
     [](Bytes &b) { SetSectionField(b, Progbits(b), kShOffset, b.size() - 8); }, PATCH_DISASSEMBLY_FAILED},
    {"ProgbitsSizeHuge", "elf32arm.so",
     [](Bytes &b) { SetSectionField(b, Progbits(b), kShSize, 0xFFFFFFF0u); }, PATCH_DISASSEMBLY_FAILED},
    {"ProgbitsWrapsAround64", "elf64x64.so",
     [](Bytes &b) {
         SetSectionField(b, Progbits(b), kShOffset, 0x10);
         SetSectionField(b, Progbits(b), kShSize, 0xFFFFFFFFFFFFFFF8ull);
     },
     PATCH_DISASSEMBLY_FAILED},
    {"ProgbitsOffsetHuge64", "elf64x64.pie",
     [](Bytes &b) { SetSectionField(b, Progbits(b), kShOffset, 0x100000000ull); }, PATCH_DISASSEMBLY_FAILED},
    {"RelocationsPastTheEnd", "elf32x86.so",
     [](Bytes &b) { SetSectionField(b, FindSection(b, 9), kShOffset, b.size() - 16); }, PATCH_DISASSEMBLY_FAILED},
    {"RelocationCountHuge", "elf32arm.pie",
     [](Bytes &b) { SetSectionField(b, FindSection(b, 9), kShSize, 0x7FFFFFF8u); }, PATCH_DISASSEMBLY_FAILED},
    {"RelocationEntrySize0", "elf32x86.so", [](Bytes &b) { SetSectionField(b, FindSection(b, 9), kShEntsize, 0); },
     PATCH_DISASSEMBLY_FAILED},
    {"RelocationEntrySize4", "elf32arm.so", [](Bytes &b) { SetSectionField(b, FindSection(b, 9), kShEntsize, 4); },
     PATCH_DISASSEMBLY_FAILED},
    {"NobitsOffsetPastTheEnd", "elf32x86.pie",
     [](Bytes &b) { SetSectionField(b, FindSection(b, 8), kShOffset, 0x7FFFFFFF); }, PATCH_DISASSEMBLY_FAILED},
    {"OtherSectionOffsetPastTheEnd64", "elf64x64.so",
     [](Bytes &b) { SetSectionField(b, FindSection(b, 3), kShOffset, 0xFFFFFFFFFFFFull); }, PATCH_DISASSEMBLY_FAILED},
};

class ElfHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(ElfHostile, FailsWithItsStatus)
{
    const HostileCase &c = GetParam();
    Bytes b = Fixture(c.fixture);
    c.mutate(b);
    // An exactly sized copy, so that the sanitizer sees any read past it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size()]);
    std::memcpy(exact.get(), b.data(), b.size());
    DisassembledProgram *program = nullptr;
    EXPECT_EQ(DisassembleExecutable(exact.get(), b.size(), &program), c.status);
    // On every failure no program is handed out, and freeing null does nothing.
    EXPECT_EQ(program, nullptr);
    FreeDisassembledProgram(program);
}

INSTANTIATE_TEST_SUITE_P(Elf, ElfHostile, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase> &info) { return info.param.what; });

// Every field of every section and program header set to values that point
// outside the file: the result is a status, never a read out of range.
TEST(ElfHostile, HeaderFieldsPointingAnywhereGiveAStatus)
{
    // The values cover zero, small numbers, both sides of the signed 32-bit limit, the 32-bit and
    // 64-bit maxima, and just past 4 GiB. In 32-bit files Put32 cuts them, so 0x100000000 becomes
    // 0 there.
    const uint64_t values[] = {0, 1, 3, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, 0x100000000ull};
    for (const FixtureCase &fixture : kFixtures) {
        const Bytes original = Fixture(fixture.name);
        const bool wide = Is64(original);
        const size_t shoff = wide ? Get64(original, 40) : Get32(original, 32);
        const size_t shnum = wide ? original[60] | original[61] << 8 : original[48] | original[49] << 8;
        const size_t phoff = wide ? Get64(original, 32) : Get32(original, 28);
        const size_t phnum = wide ? original[56] | original[57] << 8 : original[44] | original[45] << 8;
        const size_t shsize = wide ? 64 : 40;
        const size_t phsize = wide ? 56 : 32;
        const size_t word = wide ? 8 : 4;
        std::vector<size_t> fields;
        // The section fields are `sh_addr`, `sh_offset`, `sh_size` and `sh_entsize`. The program
        // header fields are `p_offset`, `p_vaddr`, `p_filesz` and `p_memsz`, each at their 64-bit
        // or 32-bit offsets.
        for (size_t i = 0; i < shnum; ++i)
            for (size_t f : wide ? std::vector<size_t>{16, 24, 32, 56} : std::vector<size_t>{12, 16, 20, 36})
                fields.push_back(shoff + i * shsize + f);
        for (size_t i = 0; i < phnum; ++i)
            for (size_t f : wide ? std::vector<size_t>{8, 16, 32, 40} : std::vector<size_t>{4, 8, 16, 20})
                fields.push_back(phoff + i * phsize + f);
        for (size_t field : fields) {
            for (uint64_t value : values) {
                Bytes b = original;
                if (word == 8)
                    Put64(b, field, value);
                else
                    Put32(b, field, static_cast<uint32_t>(value));
                std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size()]);
                std::memcpy(exact.get(), b.data(), b.size());
                DisassembledProgram *program = nullptr;
                const PatchStatus status = DisassembleExecutable(exact.get(), b.size(), &program);
                // The file header itself is left unchanged and passes the header check. Status 24
                // is therefore not among the accepted results; only success or a failed
                // disassembly is.
                EXPECT_TRUE(status == PATCH_OK || status == PATCH_DISASSEMBLY_FAILED)
                    << fixture.name << " field " << field << " value " << value << " status " << status;
                // A program is handed out exactly when the status is PATCH_OK.
                EXPECT_EQ(program != nullptr, status == PATCH_OK);
                FreeDisassembledProgram(program);
            }
        }
    }
}

} // namespace

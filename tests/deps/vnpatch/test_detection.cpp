// Picking a disassembler for a byte range: statuses and outputs of the entry
// points for ranges that are no executable, executables whose disassembly
// fails, and accepted ones.
#include "disassembledprogram.h"
#include "disassembler.h"
#include "executabledetection.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <string>

using namespace vnpatch;
using vntest::Bytes;

namespace {

// Loads a fixture file from the `elf` subdirectory of the directory given by `VN_TEST_DATA_DIR`.
Bytes Fixture(const std::string &name)
{
    return vntest::readFile(std::string(VN_TEST_DATA_DIR) + "/elf/" + name);
}

// One row of the refusal table: the test name, and the bytes handed to each of the three entry
// points.
struct NotExecutableCase
{
    const char *what;
    Bytes bytes;
};

// Builds a 64-byte buffer where only the ELF identification and the type, machine and version
// fields are set; every other byte is zero, so there are no section or program header tables. Only
// the low byte of type and machine is written, and the high byte stays zero, which holds for the
// small values used here.
Bytes ElfHeaderOnly(uint16_t type, uint16_t machine)
{
    Bytes b(64, 0);
    // Identification bytes 4 and 5 select the 32-bit class and little-endian data, per the ELF
    // identification layout.
    b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1;
    b[16] = static_cast<uint8_t>(type);
    b[18] = static_cast<uint8_t>(machine);
    // Version 1, so the header gets past the version check and is refused for what the row names.
    b[20] = 1;
    return b;
}

// Overwrites the little-endian 16-bit machine field at offset 18 of a real file and keeps every
// other byte as it was.
Bytes WithMachine(Bytes b, uint16_t machine)
{
    b[18] = static_cast<uint8_t>(machine);
    b[19] = static_cast<uint8_t>(machine >> 8);
    return b;
}

// Each row must be refused before any disassembly: no ELF header at all, a type other than
// executable or shared object, a header without tables, or a machine that no disassembler accepts.
const NotExecutableCase kNotExecutable[] = {
    {"Empty", {}},
    {"RandomBytes", vntest::randomBytes(4096, 11)},
    {"TextFile", vntest::bytesOf("#!/bin/sh\necho this is not an executable\n")},
    {"ElfRelocatableObject", ElfHeaderOnly(1, 3)},
    {"ElfHeaderWithoutTables", ElfHeaderOnly(2, 3)},
    {"ElfForUnsupportedMachine", WithMachine(Fixture("elf32x86.so"), 8)}, // MIPS
    {"Elf64ForAArch64", WithMachine(Fixture("elf64x64.so"), 183)},
};

class NotExecutable : public ::testing::TestWithParam<NotExecutableCase> {};

// The outputs start with values other than the expected ones (WIN_32_X64, 12345, a sentinel
// program). This shows that each entry point actively resets them to UNKNOWN, 0 and null on
// refusal instead of leaving them untouched.
TEST_P(NotExecutable, GivesStatus24AndNoOutputs)
{
    const Bytes &b = GetParam().bytes;
    ExecutableKind kind = WIN_32_X64;
    uint32_t length = 12345;
    EXPECT_EQ(IdentifyExecutable(b.data(), b.size(), &kind, &length), PATCH_NOT_EXECUTABLE);
    EXPECT_EQ(kind, UNKNOWN);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(FindDisassembler(b.data(), b.size()), nullptr);

    DisassembledProgram sentinel(UNKNOWN);
    DisassembledProgram *program = &sentinel;
    EXPECT_EQ(DisassembleExecutable(b.data(), b.size(), &program), PATCH_NOT_EXECUTABLE);
    EXPECT_EQ(program, nullptr);
}

// The name generator uses each row's `what` as the test name, so those strings must be unique,
// valid identifiers.
INSTANTIATE_TEST_SUITE_P(Detection, NotExecutable, ::testing::ValuesIn(kNotExecutable),
                         [](const ::testing::TestParamInfo<NotExecutableCase> &info) { return info.param.what; });

TEST(Detection, FoundDisassemblerHasAcceptedTheHeader)
{
    const struct
    {
        const char *name;
        ExecutableKind kind;
    } cases[] = {{"elf32x86.pie", EXE_ELF_32_X86}, {"elf64x64.pie", ELF_64_X64}, {"elf32arm.pie", ELF_32_ARM}};
    for (const auto &c : cases) {
        Bytes b = Fixture(c.name);
        const size_t size = b.size();
        // The padding shows that the length comes from the headers, not from the range: for a
        // 10000-byte file the range is 10064 bytes, and Length must still be 10000 while
        // RangeLength is 10064.
        b.resize(size + 64, 0xAB);
        std::unique_ptr<Disassembler> disassembler = FindDisassembler(b.data(), b.size());
        ASSERT_NE(disassembler, nullptr) << c.name;
        EXPECT_EQ(disassembler->Kind(), c.kind);
        EXPECT_EQ(disassembler->FailureReason(), nullptr);
        EXPECT_EQ(disassembler->Length(), size);
        EXPECT_EQ(disassembler->RangeLength(), b.size());
    }
}

TEST(Detection, AcceptedHeaderWithFailingDisassemblyGivesStatus25AndNoProgram)
{
    // The relocation section's entry size is set to 0.
    Bytes b = Fixture("elf32x86.so");
    // Reads `e_shoff` (offset 32) and `e_shnum` (offset 48) from the 32-bit little-endian header.
    // Each section header is 40 bytes, with `sh_type` at +4 and `sh_entsize` at +36.
    const uint32_t shoff = b[32] | b[33] << 8 | b[34] << 16 | b[35] << 24;
    const int shnum = b[48] | b[49] << 8;
    bool changed = false;
    for (int i = 0; i < shnum && !changed; ++i) {
        const size_t at = shoff + 40u * i;
        // Type 9 is an ELF REL section. Only the first match is changed, because the loop stops
        // once `changed` is set.
        if (b[at + 4] == 9) {
            b[at + 36] = 0;
            changed = true;
        }
    }
    // Stops the test if the fixture has no relocation section, since otherwise an unmodified file
    // would be checked.
    ASSERT_TRUE(changed);

    ExecutableKind kind = UNKNOWN;
    uint32_t length = 0;
    // IdentifyExecutable accepts this file with PATCH_OK. The bad entry size shows up only in
    // DisassembleExecutable, which returns PATCH_DISASSEMBLY_FAILED rather than
    // PATCH_NOT_EXECUTABLE and still hands out no program.
    EXPECT_EQ(IdentifyExecutable(b.data(), b.size(), &kind, &length), PATCH_OK);
    EXPECT_EQ(kind, EXE_ELF_32_X86);
    DisassembledProgram sentinel(UNKNOWN);
    DisassembledProgram *program = &sentinel;
    EXPECT_EQ(DisassembleExecutable(b.data(), b.size(), &program), PATCH_DISASSEMBLY_FAILED);
    EXPECT_EQ(program, nullptr);
}

// The caller owns the program from DisassembleExecutable and releases it with
// FreeDisassembledProgram.
TEST(Detection, HandsOutAProgramOfTheDisassemblersKind)
{
    const Bytes b = Fixture("elf32arm.so");
    DisassembledProgram *program = nullptr;
    ASSERT_EQ(DisassembleExecutable(b.data(), b.size(), &program), PATCH_OK);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->Kind(), ELF_32_ARM);
    EXPECT_GT(program->Instructions().Count(), 0u);
    FreeDisassembledProgram(program);
}

TEST(Detection, FreeingNoProgramDoesNothing)
{
    FreeDisassembledProgram(nullptr);
}

} // namespace

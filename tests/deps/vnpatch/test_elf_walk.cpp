// The ELF walk on small hand-made files: which bytes become references, how
// sections, gaps and relocation sections are emitted, and the scans' edge
// cases, each shown on the smallest file that shows it.
#include "disassembledprogram.h"
#include "disassembler_elf32arm.h"
#include "disassembler_elf32x86.h"
#include "disassembler_elf64x64.h"
#include "logcapture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vnpatch;
using vntest::Bytes;

namespace {

// Builds a small ELF file: header, program headers right after it, section
// contents placed by the caller from offset 0x100 on, section header table
// at the end.
class ElfBuilder
{
public:
    ElfBuilder(bool wide, uint16_t machine) : m_wide(wide), m_machine(machine), m_data(0x100, 0) {}

    // Appends contents, 4-byte aligned; returns their file offset.
    uint64_t Place(const Bytes &bytes)
    {
        while (m_data.size() % 4)
            m_data.push_back(0);
        const uint64_t offset = m_data.size();
        m_data.insert(m_data.end(), bytes.begin(), bytes.end());
        return offset;
    }
    void Segment(uint32_t type, uint64_t offset, uint64_t vaddr, uint64_t filesz, uint64_t memsz)
    {
        m_segments.push_back({type, offset, vaddr, filesz, memsz});
    }
    void Section(uint32_t type, uint64_t addr, uint64_t offset, uint64_t size, uint64_t entsize = 0)
    {
        m_sections.push_back({type, addr, offset, size, entsize});
    }
    // A PROGBITS section with its bytes, in a LOAD segment of its own.
    uint64_t Code(uint64_t addr, const Bytes &bytes)
    {
        const uint64_t offset = Place(bytes);
        Segment(1, offset, addr, bytes.size(), bytes.size());
        Section(1, addr, offset, bytes.size());
        return offset;
    }

    Bytes Build() const
    {
        Bytes b = m_data;
        const size_t shsize = m_wide ? 64 : 40, phsize = m_wide ? 56 : 32;
        while (b.size() % 8)
            b.push_back(0);
        const uint64_t shoff = b.size();
        for (const Header &s : m_sections) {
            Bytes h(shsize, 0);
            Put(h, 4, 4, s.type);
            if (m_wide) {
                Put(h, 16, 8, s.a);
                Put(h, 24, 8, s.b);
                Put(h, 32, 8, s.c);
                Put(h, 56, 8, s.d);
            } else {
                Put(h, 12, 4, s.a);
                Put(h, 16, 4, s.b);
                Put(h, 20, 4, s.c);
                Put(h, 36, 4, s.d);
            }
            b.insert(b.end(), h.begin(), h.end());
        }
        const uint64_t phoff = m_wide ? 64 : 52;
        for (size_t i = 0; i < m_segments.size(); ++i) {
            const Header &p = m_segments[i];
            const size_t at = phoff + i * phsize;
            Put(b, at, 4, p.type);
            if (m_wide) {
                Put(b, at + 8, 8, p.a);
                Put(b, at + 16, 8, p.b);
                Put(b, at + 32, 8, p.c);
                Put(b, at + 40, 8, p.d);
            } else {
                Put(b, at + 4, 4, p.a);
                Put(b, at + 8, 4, p.b);
                Put(b, at + 16, 4, p.c);
                Put(b, at + 20, 4, p.d);
            }
        }
        b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F';
        b[4] = m_wide ? 2 : 1;
        b[5] = 1;
        Put(b, 16, 2, 3); // shared object
        Put(b, 18, 2, m_machine);
        Put(b, 20, 4, 1);
        Put(b, m_wide ? 32 : 28, m_wide ? 8 : 4, phoff);
        Put(b, m_wide ? 40 : 32, m_wide ? 8 : 4, shoff);
        Put(b, m_wide ? 56 : 44, 2, m_segments.size());
        Put(b, m_wide ? 58 : 46, 2, shsize);
        Put(b, m_wide ? 60 : 48, 2, m_sections.size());
        return b;
    }

private:
    struct Header
    {
        uint32_t type;
        uint64_t a, b, c, d;
    };
    static void Put(Bytes &b, size_t at, int n, uint64_t v)
    {
        for (int i = 0; i < n; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }

    bool m_wide;
    uint16_t m_machine;
    Bytes m_data;
    std::vector<Header> m_sections;
    std::vector<Header> m_segments;
};

Bytes Le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Relocs(std::initializer_list<std::pair<uint32_t, uint32_t>> entries)
{
    Bytes out;
    for (const auto &e : entries) {
        const Bytes o = Le32(e.first), i = Le32(e.second);
        out.insert(out.end(), o.begin(), o.end());
        out.insert(out.end(), i.begin(), i.end());
    }
    return out;
}

// One instruction as a short text, for comparing whole programs:
// "O1000" origin, "B5" a run of 5 bytes, "R1005" rel32 to 0x1005,
// "A2000" abs32 to 0x2000, "M3:1000" ARM branch of kind 3 to 0x1000,
// "E" ELF relocations, "EA" ELF ARM relocations.
std::string Describe(const DisassembledProgram &program)
{
    std::string out;
    char text[32];
    for (const Instruction *insn : program.Instructions()) {
        switch (insn->Op()) {
        case INSN_ORIGIN:
            snprintf(text, sizeof text, "O%x ", static_cast<const OriginInstruction *>(insn)->Rva());
            break;
        case INSN_BYTES:
            snprintf(text, sizeof text, "B%u ", static_cast<const BytesInstruction *>(insn)->Length());
            break;
        case INSN_REL32:
            snprintf(text, sizeof text, "R%x ", static_cast<const LabelInstruction *>(insn)->GetLabel()->rva);
            break;
        case INSN_ABS32:
            snprintf(text, sizeof text, "A%x ", static_cast<const LabelInstruction *>(insn)->GetLabel()->rva);
            break;
        case INSN_REL32_ARM: {
            const auto *arm = static_cast<const Rel32ArmInstruction *>(insn);
            snprintf(text, sizeof text, "M%d:%x ", (arm->CompressedOp() >> 12) - 1, arm->GetLabel()->rva);
            break;
        }
        case INSN_ELF_RELOCS:
            snprintf(text, sizeof text, "E ");
            break;
        case INSN_ELF_ARM_RELOCS:
            snprintf(text, sizeof text, "EA ");
            break;
        default:
            snprintf(text, sizeof text, "?%d ", insn->Op());
        }
        out += text;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

// The description without its last run: the bytes after the last section,
// which are the section header table in every file built here.
std::string Body(const DisassembledProgram &program)
{
    const std::string all = Describe(program);
    const size_t last = all.rfind(' ');
    return last == std::string::npos ? std::string() : all.substr(0, last);
}

template <typename T>
bool Disassemble(const Bytes &file, DisassembledProgram *program)
{
    T disassembler(file.data(), file.size());
    if (!disassembler.CheckHeader()) {
        ADD_FAILURE() << disassembler.FailureReason();
        return false;
    }
    return disassembler.DisassembleInto(program);
}

// Bytes of a program's byte runs, in order: the file minus its references.
size_t ByteRunTotal(const DisassembledProgram &program)
{
    size_t n = 0;
    for (const Instruction *insn : program.Instructions())
        if (insn->Op() == INSN_BYTES)
            n += static_cast<const BytesInstruction *>(insn)->Length();
    return n;
}

// ---------------------------------------------------------------------------
// x86 and x86-64 scans

struct ScanCase
{
    const char *what;
    bool wide;
    Bytes code; // placed at 0x1000 in a LOAD segment of 0x1000 bytes' memory
    const char *program;
};

const ScanCase kScanCases[] = {
    // Section starts at offset 0x100, so the first run covers the headers.
    {"CallAtSectionStart", false, Concat({{0xE8, 0, 0, 0, 0}, {0x90, 0x90, 0x90}}), "B256 O1000 B1 R1005 B3"},
    {"JmpBackwards", false, Concat({{0x90, 0xE9}, Le32(0xFFFFFFFAu), {0x90}}), "B256 O1000 B2 R1000 B1"},
    {"JccNear", false, Concat({{0x0F, 0x84}, Le32(0x10), {0x90}}), "B256 O1000 B2 R1016 B1"},
    {"JpAndJnpAreNotReferences", false, Concat({{0x0F, 0x8A}, Le32(0), {0x0F, 0x8B}, Le32(0)}), "B256 O1000 B12"},
    {"CallInLastFourBytesIsNoCandidate", false, {0x90, 0x90, 0xE8, 0, 0, 0}, "B256 O1000 B6"},
    {"TargetOutsideLoadSegmentsIsDropped", false, Concat({{0xE8}, Le32(0x10000), {0x90, 0x90}}), "B256 O1000 B7"},
    // The scan resumes at the next byte after a dropped candidate: the E8
    // inside the dropped displacement is found.
    {"ScanResumesAtNextByteAfterDrop", false, Concat({{0xE8, 0x00, 0xE8}, Le32(0), {0x90, 0x90}}),
     "B256 O1000 B3 R1007 B2"},
    {"RipRelativeLea", true, Concat({{0x48, 0x8D, 0x05}, Le32(0x20), {0x90}}), "B256 O1000 B3 R1027 B1"},
    {"RipRelativeMovR8", true, Concat({{0x49, 0x8B, 0x05}, Le32(0x20), {0x90}}), "B256 O1000 B3 R1027 B1"},
    {"LeaWithSibIsNotAReference", true, Concat({{0x48, 0x8D, 0x04, 0x08}, Le32(0x20)}), "B256 O1000 B8"},
    {"IndirectCallThroughRip", true, Concat({{0xFF, 0x15}, Le32(0x10), {0xFF, 0x25}, Le32(0)}),
     "B256 O1000 B2 R1016 B2 R100c"},
    {"RipFormsAreNotScannedIn32Bit", false, Concat({{0xFF, 0x15}, Le32(0x10), {0x90}}), "B256 O1000 B7"},
};

class ElfX86Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ElfX86Scan, FindsTheReferencesOfTheCase)
{
    const ScanCase &c = GetParam();
    ElfBuilder builder(c.wide, c.wide ? 62 : 3);
    const uint64_t offset = builder.Place(c.code);
    builder.Segment(1, offset, 0x1000, c.code.size(), 0x1000);
    builder.Section(1, 0x1000, offset, c.code.size());
    const Bytes file = builder.Build();
    DisassembledProgram program(c.wide ? ELF_64_X64 : EXE_ELF_32_X86);
    ASSERT_TRUE(c.wide ? Disassemble<DisassemblerElf64X64>(file, &program)
                       : Disassemble<DisassemblerElf32X86>(file, &program));
    EXPECT_EQ(Body(program), c.program);
}

INSTANTIATE_TEST_SUITE_P(Elf, ElfX86Scan, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase> &info) { return info.param.what; });

TEST(ElfX86Scan, ReferenceRecordsTheDisplacementAddress)
{
    ElfBuilder builder(false, 3);
    builder.Code(0x1000, Concat({{0xE8}, Le32(0), {0x90}}));
    const Bytes file = builder.Build();
    DisassemblerElf32X86 disassembler(file.data(), file.size());
    ASSERT_TRUE(disassembler.CheckHeader());
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(disassembler.DisassembleInto(&program));
    ASSERT_EQ(disassembler.Rel32Locations().size(), 1u);
    EXPECT_EQ(disassembler.Rel32Locations()[0]->Rva(), 0x1001u);
    EXPECT_EQ(disassembler.Rel32Locations()[0]->RelativeTarget(), 4);
    EXPECT_EQ(disassembler.Rel32Locations()[0]->FileOffset(), 0x101u);
}

// ---------------------------------------------------------------------------
// Absolute references and relocation sections (i386)

// .text at 0x1000 with two pointers to itself, .rel.dyn describing them.
Bytes X86FileWithRelocs(const Bytes &relocs, uint32_t entsize = 8)
{
    ElfBuilder builder(false, 3);
    const Bytes data = Concat({Le32(0x1008), {0x90, 0x90, 0x90, 0x90}, Le32(0x1000)});
    builder.Code(0x1000, data);
    const uint64_t rel = builder.Place(relocs);
    builder.Section(9, 0x500, rel, relocs.size(), entsize);
    return builder.Build();
}

TEST(ElfX86Relocations, MatchingEntriesBecomeOneRelocsInstructionAndTheRestStaysBytes)
{
    const Bytes file = X86FileWithRelocs(Relocs({{0x1000, 8}, {0x1008, 8}, {0x3000, 0x107}}));
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(Disassemble<DisassemblerElf32X86>(file, &program));
    EXPECT_EQ(Body(program), "B256 O1000 A1008 B4 A1000 E B8");
}

TEST(ElfX86Relocations, ADifferingEntryGivesTheWholeSectionAsBytes)
{
    // Entry 0 is an absolute reference but sorted after entry 1.
    const Bytes file = X86FileWithRelocs(Relocs({{0x1008, 8}, {0x1000, 8}}));
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(Disassemble<DisassemblerElf32X86>(file, &program));
    EXPECT_EQ(Body(program), "B256 O1000 A1008 B4 A1000 B16");
}

TEST(ElfX86Relocations, OtherRelocationTypesAreNotAbsoluteReferences)
{
    // R_386_32 with a symbol, and R_386_RELATIVE with a symbol index.
    const Bytes file = X86FileWithRelocs(Relocs({{0x1000, 0x101}, {0x1008, 0x108}}));
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(Disassemble<DisassemblerElf32X86>(file, &program));
    EXPECT_TRUE(program.Abs32Labels().empty());
}

TEST(ElfX86Relocations, LocationInNoProgbitsSectionIsNotCollected)
{
    // 0x1800 lies in the LOAD segment's memory but the segment's file part
    // ends earlier, and 0x1004 maps into .text but... see below.
    ElfBuilder builder(false, 3);
    const Bytes data = Concat({Le32(0x1000), Le32(0x2222)});
    const uint64_t text = builder.Place(data);
    builder.Segment(1, text, 0x1000, 0x20, 0x20);
    builder.Section(1, 0x1000, text, 4); // only the first word is in .text
    const Bytes relocs = Relocs({{0x1000, 8}, {0x1004, 8}});
    const uint64_t rel = builder.Place(relocs);
    builder.Section(9, 0, rel, relocs.size(), 8);
    const Bytes file = builder.Build();
    DisassemblerElf32X86 disassembler(file.data(), file.size());
    ASSERT_TRUE(disassembler.CheckHeader());
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(disassembler.DisassembleInto(&program));
    EXPECT_EQ(disassembler.Abs32Locations(), std::vector<uint32_t>{0x1000});
    // The word at 0x1004 is plain bytes, and only entry 0 is regenerated.
    EXPECT_EQ(Body(program), "B256 O1000 A1000 B4 E B8");
}

TEST(ElfX86Relocations, NobitsSectionBeforeProgbitsSkipsTheLocationWithOneEntry)
{
    vntest::LogCapture log;
    nestlog::setLogLevel(3);
    ElfBuilder builder(false, 3);
    const Bytes data = Concat({Le32(0x1004), Le32(0x1000)});
    const uint64_t text = builder.Place(data);
    builder.Segment(1, text, 0x1000, data.size(), data.size());
    builder.Section(8, 0x1000, text, 4); // NOBITS covering the first word
    builder.Section(1, 0x1000, text, data.size());
    const Bytes relocs = Relocs({{0x1000, 8}, {0x1004, 8}});
    const uint64_t rel = builder.Place(relocs);
    builder.Section(9, 0, rel, relocs.size(), 8);
    const Bytes file = builder.Build();
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(Disassemble<DisassemblerElf32X86>(file, &program));
    // The skipped word goes out as bytes; the other stays a reference.
    EXPECT_EQ(Body(program), "B256 O1000 B4 A1000 E");
    size_t entries = 0;
    for (const std::string &m : log.messages())
        entries += m.find("Skipping relocation entry for unsupported section: 8") != std::string::npos;
    EXPECT_EQ(entries, 1u);
}

TEST(ElfX86Relocations, UnrecognizedSectionLeavesTheLocationToALaterProgbitsSection)
{
    vntest::LogCapture log;
    nestlog::setLogLevel(3);
    ElfBuilder builder(false, 3);
    const Bytes data = Concat({Le32(0x1004), Le32(0x1000)});
    const uint64_t text = builder.Place(data);
    builder.Segment(1, text, 0x1000, data.size(), data.size());
    builder.Section(6, 0x1000, text, data.size()); // SHT_DYNAMIC over both words
    builder.Section(1, 0x1000, text, data.size());
    const Bytes relocs = Relocs({{0x1000, 8}, {0x1004, 8}});
    const uint64_t rel = builder.Place(relocs);
    builder.Section(9, 0, rel, relocs.size(), 8);
    const Bytes file = builder.Build();
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(Disassemble<DisassemblerElf32X86>(file, &program));
    EXPECT_EQ(Body(program), "B256 O1000 A1004 A1000 E");
    size_t entries = 0;
    for (const std::string &m : log.messages())
        entries += m.find("Relocation address in unrecognized ELF section: 6") != std::string::npos;
    EXPECT_EQ(entries, 1u);
}

TEST(ElfX86Relocations, LocationInsideARelocationSectionFailsTheWalk)
{
    ElfBuilder builder(false, 3);
    builder.Code(0x1000, {0x90, 0x90, 0x90, 0x90});
    // The REL section is loaded at 0x2000 and relocates its own first entry.
    const Bytes relocs = Relocs({{0x2000, 8}});
    const uint64_t rel = builder.Place(relocs);
    builder.Segment(1, rel, 0x2000, relocs.size(), relocs.size());
    builder.Section(9, 0x2000, rel, relocs.size(), 8);
    const Bytes file = builder.Build();
    DisassembledProgram program(EXE_ELF_32_X86);
    EXPECT_FALSE(Disassemble<DisassemblerElf32X86>(file, &program));
}

TEST(ElfX86Relocations, RelativeReferenceTwoBytesBeforeAnAbsoluteLocationStaysBytes)
{
    ElfBuilder builder(false, 3);
    // E8 at 0x1000 with its displacement at 0x1001..0x1004; the absolute
    // location is 0x1003.
    const Bytes code = Concat({{0xE8, 0x05, 0x00}, Le32(0), {0x90}});
    builder.Code(0x1000, code);
    const Bytes relocs = Relocs({{0x1003, 8}});
    const uint64_t rel = builder.Place(relocs);
    builder.Section(9, 0, rel, relocs.size(), 8);
    const Bytes file = builder.Build();
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(Disassemble<DisassemblerElf32X86>(file, &program));
    EXPECT_EQ(Body(program), "B256 O1000 B3 A0 B1 E");
    EXPECT_TRUE(program.Rel32Labels().empty());
}

// ---------------------------------------------------------------------------
// ARM

struct ArmScanCase
{
    const char *what;
    Bytes code; // at 0x1000, LOAD segment of 0x1000 bytes' memory
    const char *program;
};

const ArmScanCase kArmScanCases[] = {
    // 0xEAFFFFFE: an ARM branch to itself.
    {"ArmBranchWhereAligned", Concat({Le32(0xEAFFFFFEu), {0, 0}}), "B256 O1000 M2:1000 B2"},
    {"ArmBranchNotWhereTheFlagIsClear", Concat({{0, 0}, Le32(0xEAFFFFFEu), {0, 0}}), "B256 O1000 B8"},
    // Found again once an even number of halfwords has been stepped over.
    {"ArmBranchAfterTwoHalfwords", Concat({{0, 0, 0, 0}, Le32(0xEAFFFFFEu), {0, 0}}), "B256 O1000 B4 M2:1004 B2"},
    {"ThumbConditionalToItself", {0xFE, 0xD0, 0, 0}, "B256 O1000 M0:1000 B2"},
    {"ThumbUnconditional", {0x00, 0xE0, 0, 0}, "B256 O1000 M1:1004 B2"},
    // BL to +0x10: F000 F808.
    {"Thumb2BranchWithLink", {0x00, 0xF0, 0x08, 0xF8, 0, 0}, "B256 O1000 M3:1014 B2"},
    // BEQ.W to +0x10: F000 8008.
    {"Thumb2Conditional", {0x00, 0xF0, 0x08, 0x80, 0, 0}, "B256 O1000 M4:1014 B2"},
    // A Thumb branch in the last two bytes is no candidate.
    {"ThumbBranchInLastTwoBytes", {0, 0, 0xFE, 0xD0}, "B256 O1000 B4"},
};

class ElfArmScan : public ::testing::TestWithParam<ArmScanCase> {};

TEST_P(ElfArmScan, FindsTheBranchesOfTheCase)
{
    const ArmScanCase &c = GetParam();
    ElfBuilder builder(false, 40);
    const uint64_t offset = builder.Place(c.code);
    builder.Segment(1, offset, 0x1000, c.code.size(), 0x1000);
    builder.Section(1, 0x1000, offset, c.code.size());
    const Bytes file = builder.Build();
    DisassembledProgram program(ELF_32_ARM);
    ASSERT_TRUE(Disassemble<DisassemblerElf32ARM>(file, &program));
    EXPECT_EQ(Body(program), c.program);
}

INSTANTIATE_TEST_SUITE_P(Elf, ElfArmScan, ::testing::ValuesIn(kArmScanCases),
                         [](const ::testing::TestParamInfo<ArmScanCase> &info) { return info.param.what; });

Bytes ArmFileWithRelocs(const Bytes &relocs)
{
    ElfBuilder builder(false, 40);
    builder.Code(0x1000, Concat({Le32(0x1008), {0, 0, 0, 0}, Le32(0x1000)}));
    const uint64_t rel = builder.Place(relocs);
    builder.Section(9, 0, rel, relocs.size(), 8);
    return builder.Build();
}

struct ArmRelocCase
{
    const char *what;
    Bytes relocs;
    const char *relocPart; // what follows the .text instructions
};

const ArmRelocCase kArmRelocCases[] = {
    {"AllMatch", Relocs({{0x1000, 23}, {0x1008, 23}, {0x5000, 0x102}}), "EA B8"},
    // Leading entries that are not the first location go out one by one.
    {"LeadingEntriesOneByOne", Relocs({{0x3000, 0x102}, {0x3004, 0x102}, {0x1000, 23}, {0x1008, 23}}),
     "B8 B8 EA"},
    // A mismatch drops the entries compared so far and the mismatching one:
    // only the bytes after it are emitted.
    {"MismatchDropsComparedEntries", Relocs({{0x1000, 23}, {0x1008, 0x117}, {0x1008, 23}, {0x7000, 0x102}}),
     "B16"},
    {"ExactlyTheLocations", Relocs({{0x1000, 23}, {0x1008, 23}}), "EA"},
};

class ElfArmRelocations : public ::testing::TestWithParam<ArmRelocCase> {};

TEST_P(ElfArmRelocations, EmitsTheSectionAsTheCaseShows)
{
    const ArmRelocCase &c = GetParam();
    const Bytes file = ArmFileWithRelocs(c.relocs);
    DisassembledProgram program(ELF_32_ARM);
    ASSERT_TRUE(Disassemble<DisassemblerElf32ARM>(file, &program));
    const std::string prefix = "B256 O1000 A1008 B4 A1000 ";
    const std::string actual = Describe(program);
    ASSERT_EQ(actual.substr(0, prefix.size()), prefix);
    const std::string expected = c.relocPart;
    EXPECT_EQ(actual.substr(prefix.size(), expected.size()), expected) << actual;
}

INSTANTIATE_TEST_SUITE_P(Elf, ElfArmRelocations, ::testing::ValuesIn(kArmRelocCases),
                         [](const ::testing::TestParamInfo<ArmRelocCase> &info) { return info.param.what; });

// ---------------------------------------------------------------------------
// Walk and length

TEST(ElfWalk, SectionWithoutReferencesIsOneOriginAndOneRun)
{
    ElfBuilder builder(false, 3);
    builder.Code(0x1000, {1, 2, 3, 4, 5, 6, 7, 8});
    const Bytes file = builder.Build();
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(Disassemble<DisassemblerElf32X86>(file, &program));
    EXPECT_EQ(Describe(program), "B256 O1000 B8 B" + std::to_string(file.size() - 0x108));
    EXPECT_EQ(ByteRunTotal(program), file.size());
}

TEST(ElfWalk, OtherSectionTypesHaveNoOriginOfTheirOwn)
{
    ElfBuilder builder(false, 3);
    const uint64_t note = builder.Place({9, 9, 9, 9});
    builder.Section(7, 0x800, note, 4); // SHT_NOTE
    builder.Code(0x1000, {1, 2, 3, 4});
    const Bytes file = builder.Build();
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(Disassemble<DisassemblerElf32X86>(file, &program));
    // The gap up to the note is one run; the note's bytes go out with the
    // gap before the next section.
    EXPECT_EQ(Body(program), "B256 B4 O1000 B4");
}

TEST(ElfWalk, TrailingBytesAreClippedFromTheLength)
{
    ElfBuilder builder(true, 62);
    builder.Code(0x1000, {1, 2, 3, 4});
    Bytes file = builder.Build();
    const size_t size = file.size();
    file.resize(size + 100, 0xCC);
    DisassemblerElf64X64 disassembler(file.data(), file.size());
    ASSERT_TRUE(disassembler.CheckHeader());
    EXPECT_EQ(disassembler.Length(), size);
    DisassembledProgram program(ELF_64_X64);
    ASSERT_TRUE(disassembler.DisassembleInto(&program));
    EXPECT_EQ(ByteRunTotal(program), size);
}

TEST(ElfWalk, LengthCountsSectionsAndSegmentsButNotNobits)
{
    ElfBuilder builder(false, 3);
    builder.Code(0x1000, {1, 2, 3, 4});
    // A NOBITS section reaching far beyond the file does not count; a
    // segment's file part does.
    builder.Section(8, 0x2000, 0x200, 0x100000);
    Bytes file = builder.Build();
    const size_t size = file.size();
    file.resize(size + 0x40, 0);
    DisassemblerElf32X86 plain(file.data(), file.size());
    ASSERT_TRUE(plain.CheckHeader());
    EXPECT_EQ(plain.Length(), size);
}

} // namespace

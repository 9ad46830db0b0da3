// Mach-O disassembler: the linked fixtures go through the whole patch
// pipeline unchanged, header faults are refused with their texts, and the
// code scan finds exactly the relative references it should.
#include "disassembler_macho.h"
#include "executabledetection.h"
#include "logcapture.h"
#include "test_pe_macho_common.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace vnpatch;
using namespace vntest;

namespace {

using ProgramPtr = std::unique_ptr<DisassembledProgram, void (*)(DisassembledProgram *)>;

// Collects, in instruction-list order, the RVA carried by each INSN_ORIGIN. The fixtures expect
// one origin per code section, at its rebased address.
std::vector<uint32_t> OriginRvas(const DisassembledProgram &program)
{
    std::vector<uint32_t> rvas;
    const auto &list = program.Instructions();
    for (uint32_t i = 0; i < list.Count(); ++i) {
        if (list[i]->Op() == INSN_ORIGIN)
            rvas.push_back(static_cast<const OriginInstruction *>(list[i])->Rva());
    }
    return rvas;
}

struct FixtureCase
{
    const char *name;
    const char *file;
    ExecutableKind kind;
    uint32_t length;                  // bytes up to the largest segment file end
    std::vector<uint32_t> origins;    // rebased addresses of the code sections
    // Whether at least one rel32 reference is expected.
    bool hasReferences;
};

class MachoFixture : public ::testing::TestWithParam<FixtureCase>
{
};

TEST_P(MachoFixture, IsDetectedAndReassemblesByteForByte)
{
    const FixtureCase &c = GetParam();
    const Bytes original = ReadFixture(c.file);
    ASSERT_GE(original.size(), c.length);

    // The link-edit data (64-bit) or relocations and symbols (the i386
    // object) lie after the last recorded segment, like any trailing bytes.
    Bytes withTail = original;
    // 100 trailing bytes of 0x5A are appended. The detected length must stay c.length, so bytes
    // after the last segment are left out.
    withTail.insert(withTail.end(), 100, 0x5A);
    ExecutableKind kind = UNKNOWN;
    uint32_t length = 0;
    ASSERT_EQ(IdentifyExecutable(withTail.data(), withTail.size(), &kind, &length), PATCH_OK);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(length, c.length);

    DisassembledProgram *raw = nullptr;
    ASSERT_EQ(DisassembleExecutable(withTail.data(), withTail.size(), &raw), PATCH_OK);
    ProgramPtr program(raw, FreeDisassembledProgram);
    // Addresses are rebased to the lowest recorded segment, so the image base is 0.
    EXPECT_EQ(program->ImageBase(), 0u);
    EXPECT_EQ(OriginRvas(*program), c.origins);
    const InstructionCounts counts = CountInstructions(*program);
    EXPECT_EQ(counts.abs32, 0u);
    // Only rel32 and plain bytes are expected from a Mach-O file; PE relocations and absolute
    // references never appear.
    EXPECT_EQ(counts.peRelocs + counts.other, 0u);
    EXPECT_EQ(counts.rel32 > 0, c.hasReferences);
    // Each rel32 stands for four image bytes, so the plain bytes plus four per rel32 must add up
    // to exactly the detected length.
    EXPECT_EQ(counts.bytes + 4 * counts.rel32, length);

    Bytes assembled;
    ASSERT_EQ(reassembleProgram(program.get(), &assembled), PATCH_OK);
    // Reassembly rebuilds the image without the appended tail.
    EXPECT_TRUE(assembled == Bytes(original.begin(), original.begin() + c.length));
}

// Addresses as the linker placed them, minus the lowest recorded segment
// (__TEXT at 0x100000000 in the executables; the page-zero segment has no
// sections and is not recorded; the i386 object's one segment is at 0).
const FixtureCase kFixtures[] = {
    {"Executable64", "macho/prog64", MACHO_X64, 0x2000, {0x330}, true},
    {"TwoCodeSections", "macho/prog64-2text", MACHO_X64, 0x2000, {0x380, 0x490}, true},
    // The library's only code section is empty; the walk visits it once.
    {"DataOnlyLibrary", "macho/libdata.dylib", MACHO_X64, 0x2000, {0x2d8}, false},
    {"I386", "macho/prog32", MACHO_X86, 340 + 664, {0}, true},
};

INSTANTIATE_TEST_SUITE_P(Linked, MachoFixture, ::testing::ValuesIn(kFixtures),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Header checks on changed copies of the fixtures.

// Offset of load command `index`.
size_t Command(const Bytes &b, uint32_t index)
{
    // The 64-bit magic gives a 32-byte header, and the other layouts a 28-byte one. Each earlier
    // command's size, read at +4, is added, so Command(b, 1) in prog64 is 32 plus the size of the
    // page-zero command.
    size_t at = GetU32(b, 0) == 0xFEEDFACFu ? 32 : 28;
    for (uint32_t i = 0; i < index; ++i)
        at += GetU32(b, at + 4);
    return at;
}

// prog64: command 0 is __PAGEZERO, 1 __TEXT (section __text at +72), 2 __DATA.
struct HeaderCase
{
    const char *name;
    const char *file;
    std::function<void(Bytes &)> mutate;
    const char *reason; // null: accepted
};

class MachoHeaderCheck : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(MachoHeaderCheck, RefusesWithItsText)
{
    const HeaderCase &c = GetParam();
    Bytes b = ReadFixture(c.file);
    c.mutate(b);
    // Only the header is checked; nothing is disassembled.
    DisassemblerMacho d(b.data(), b.size());
    // Success must come exactly when no reason is expected.
    EXPECT_EQ(d.CheckHeader(), c.reason == nullptr);
    if (c.reason)
        EXPECT_STREQ(d.FailureReason(), c.reason);
    else
        EXPECT_EQ(d.FailureReason(), nullptr) << d.FailureReason();
}

const HeaderCase kHeaderCases[] = {
    {"Only31Bytes", "macho/prog64", [](Bytes &b) { b.resize(31); }, "Too small"},
    {"BigEndianMagic", "macho/prog64", [](Bytes &b) { PutU32(b, 0, 0xCEFAEDFEu); }, "Unknown magic type"},
    {"X86CpuIn64BitFile", "macho/prog64", [](Bytes &b) { PutU32(b, 4, 7); }, "unsupported cpu type"},
    {"X64CpuIn32BitFile", "macho/prog32", [](Bytes &b) { PutU32(b, 4, 0x01000007u); }, "unsupported cpu type"},
    {"ObjectFile", "macho/prog64", [](Bytes &b) { PutU32(b, 12, 1); }, "Unsupported filetype in header"},
    {"Bundle", "macho/prog64", [](Bytes &b) { PutU32(b, 12, 8); }, nullptr},
    {"SegmentIn64BitFile", "macho/prog64", [](Bytes &b) { PutU32(b, Command(b, 0), 1); }, "LC_SEGMENT not supported"},
    {"Segment64In32BitFile", "macho/prog32", [](Bytes &b) { PutU32(b, Command(b, 0), 0x19); },
     "LC_SEGMENT_64 not supported"},
    {"CommandPastEnd", "macho/prog64", [](Bytes &b) { PutU32(b, Command(b, 2) + 4, 0x7FFFFFF0u); },
     "file to small in load commands"},
    {"CommandHeaderPastEnd", "macho/prog64",
     [](Bytes &b) {
         // The 32-byte header leaves 4 bytes, too few for one command header once the command
         // count at offset 16 is 1.
         b.resize(36);
         PutU32(b, 16, 1);
     },
     "file to small in load commands"},
    // Beyond the real commands lie zero bytes: commands of size 0, skipped
    // over and over. The count must not make the check spin.
    {"HugeCommandCountOverZeroPadding", "macho/prog64", [](Bytes &b) { PutU32(b, 16, 0xFFFFFFFFu); }, nullptr},
    {"ShortSegment", "macho/prog32", [](Bytes &b) { PutU32(b, Command(b, 0) + 4, 55); }, "bad LC_SEGMENT"},
    {"ShortSegment64", "macho/prog64", [](Bytes &b) { PutU32(b, Command(b, 1) + 4, 71); }, "bad LC_SEGMENT_64"},
    {"SegmentPastEnd", "macho/prog64", [](Bytes &b) { PutU64(b, Command(b, 2) + 48, 0xFFFFFFFFu); },
     "segment too large"},
    {"SegmentPastEnd32", "macho/prog32", [](Bytes &b) { PutU32(b, Command(b, 0) + 32, 0xFFFFFF00u); },
     "segment too large"},
    // 72 + 80 * 2^31 is 72 in 32-bit arithmetic.
    {"HugeSectionCount", "macho/prog64", [](Bytes &b) { PutU32(b, Command(b, 1) + 64, 0x80000000u); },
     "sections too small"},
    {"HugeSectionCount32", "macho/prog32", [](Bytes &b) { PutU32(b, Command(b, 0) + 48, 0x40000000u); },
     "sections too small"},
    {"VmsizeBeyond32Bits", "macho/prog64", [](Bytes &b) { PutU64(b, Command(b, 2) + 32, 0x100000000ull); },
     "overflow"},
    {"SectionSizeBeyond32Bits", "macho/prog64", [](Bytes &b) { PutU64(b, Command(b, 1) + 72 + 40, 0x100000010ull); },
     "overflow"},
    {"RebasedSegmentBeyond32Bits", "macho/prog64",
     [](Bytes &b) { PutU64(b, Command(b, 2) + 24, 0x1FFFFF000ull); }, "overflow"},
    {"SectionBelowSegment", "macho/prog64", [](Bytes &b) { PutU64(b, Command(b, 1) + 72 + 32, 0xFFFFF000ull); },
     "section larger than segment"},
    {"SectionPastSegment", "macho/prog32", [](Bytes &b) { PutU32(b, Command(b, 0) + 56 + 36, 0x10000); },
     "section larger than segment"},
    {"NoPureInstructionSection", "macho/prog64",
     [](Bytes &b) { PutU32(b, Command(b, 1) + 72 + 64, GetU32(b, Command(b, 1) + 72 + 64) & 0x7FFFFFFFu); },
     "Resource-only executables are not yet supported"},
    {"OnlyAnIrregularCodeSection", "macho/prog32",
     [](Bytes &b) { PutU32(b, Command(b, 0) + 56 + 56, GetU32(b, Command(b, 0) + 56 + 56) | 0x8); },
     "Resource-only executables are not yet supported"},
};

INSTANTIATE_TEST_SUITE_P(Table, MachoHeaderCheck, ::testing::ValuesIn(kHeaderCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MachoDisassembler, CodeSectionOutsideTheFileFailsTheDisassembly)
{
    // Each offset places the code section's file bytes beyond the 64-bit file or near the top of
    // the 32-bit range. Identification still passes, but disassembly must fail.
    for (uint32_t offset : {0x1FFFu, 0x7FFFFFFFu, 0xFFFFFFF0u}) {
        Bytes b = ReadFixture("macho/prog64");
        PutU32(b, Command(b, 1) + 72 + 48, offset);
        ExecutableKind kind = UNKNOWN;
        uint32_t length = 0;
        EXPECT_EQ(IdentifyExecutable(b.data(), b.size(), &kind, &length), PATCH_OK);
        // Starts as a non-null marker so the test proves a failed disassembly writes null back.
        DisassembledProgram *program = reinterpret_cast<DisassembledProgram *>(1);
        EXPECT_EQ(DisassembleExecutable(b.data(), b.size(), &program), PATCH_DISASSEMBLY_FAILED) << offset;
        EXPECT_EQ(program, nullptr);
    }
}

TEST(MachoDisassembler, RvaToFileOffset)
{
    const Bytes b = ReadFixture("macho/prog64");
    DisassemblerMacho d(b.data(), b.size());
    ASSERT_TRUE(d.CheckHeader());
    // __TEXT starts at file offset 0 and rebased address 0, so these addresses map to equal
    // offsets.
    EXPECT_EQ(d.RVAToFileOffset(0x330), 0x330u);
    EXPECT_EQ(d.RVAToFileOffset(0x1008), 0x1008u);
    LogCapture log;
    // An address outside every segment maps to 0xFFFFFFFF and logs exactly one message.
    EXPECT_EQ(d.RVAToFileOffset(0x9000), 0xFFFFFFFFu);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"RVAToFileOffset reached invalid point"});
}

// ---------------------------------------------------------------------------
// The code scan on a small hand-made file: __TEXT at 0x100000000 (file 0 to
// 0x1000) with one code section at +0x400 (0x200 bytes), and a segment
// without sections at +0x2000 (file 0x1000 to 0x1100). Rebased: __TEXT at 0,
// the second segment at 0x2000.

struct SyntheticSection
{
    uint64_t addr;
    uint32_t size;
    uint32_t offset;
    uint32_t flags;
};

struct SyntheticMacho
{
    bool is64 = true;
    // 0x90 is the one-byte x86 NOP, so the default code holds no reference until a case writes
    // one.
    Bytes code = Bytes(0x200, 0x90);
    // The default single code section sits 0x400 into __TEXT, both in the file and in rebased
    // memory.
    std::vector<SyntheticSection> sections = {{0x100000400ull, 0x200, 0x400, 0x80000400u}};

    Bytes Build() const
    {
        Bytes b(0x1100, 0);
        const uint64_t base = 0x100000000ull;
        // The file type is 2 and the command count 2, for the two segments written below.
        PutU32(b, 0, is64 ? 0xFEEDFACFu : 0xFEEDFACEu);
        PutU32(b, 4, is64 ? 0x01000007u : 7);
        PutU32(b, 12, 2);
        PutU32(b, 16, 2);
        // Segment command and section entry sizes for each layout: 72 and 80 for 64-bit, 56 and 68
        // for 32-bit. ShortSegment cases rely on these lower bounds.
        const size_t header = is64 ? 72 : 56, entry = is64 ? 80 : 68;
        size_t at = is64 ? 32 : 28;
        auto segment = [&](uint64_t vmaddr, uint32_t vmsize, uint32_t fileoff, uint32_t filesize,
                           const std::vector<SyntheticSection> &list) {
            const uint32_t size = static_cast<uint32_t>(header + entry * list.size());
            PutU32(b, at, is64 ? 0x19 : 0x1);
            PutU32(b, at + 4, size);
            if (is64) {
                PutU64(b, at + 24, vmaddr);
                PutU64(b, at + 32, vmsize);
                PutU64(b, at + 40, fileoff);
                PutU64(b, at + 48, filesize);
                PutU32(b, at + 64, static_cast<uint32_t>(list.size()));
            } else {
                PutU32(b, at + 24, static_cast<uint32_t>(vmaddr));
                PutU32(b, at + 28, vmsize);
                PutU32(b, at + 32, fileoff);
                PutU32(b, at + 36, filesize);
                PutU32(b, at + 48, static_cast<uint32_t>(list.size()));
            }
            for (size_t i = 0; i < list.size(); ++i) {
                const size_t s = at + header + entry * i;
                // Section addresses are given with the 64-bit base. For 32-bit files the base is
                // subtracted here and the segments start at 0, so both layouts rebase to the same
                // addresses.
                const uint64_t addr = is64 ? list[i].addr : list[i].addr - base;
                if (is64) {
                    PutU64(b, s + 32, addr);
                    PutU64(b, s + 40, list[i].size);
                    PutU32(b, s + 48, list[i].offset);
                    PutU32(b, s + 64, list[i].flags);
                } else {
                    PutU32(b, s + 32, static_cast<uint32_t>(addr));
                    PutU32(b, s + 36, list[i].size);
                    PutU32(b, s + 40, list[i].offset);
                    PutU32(b, s + 56, list[i].flags);
                }
            }
            // Advances by the command's own size, which already includes its section entries.
            at += size;
        };
        const uint64_t shift = is64 ? base : 0;
        segment(shift, 0x1000, 0, 0x1000, sections);
        // The second segment has no sections. It maps file 0x1000 to 0x1100 at rebased 0x2000.
        segment(shift + 0x2000, 0x1000, 0x1000, 0x100, {});
        // The code is copied last, so it lands inside the __TEXT segment at the section's file
        // offset.
        std::copy(code.begin(), code.end(), b.begin() + 0x400);
        return b;
    }
};

struct ScanCase
{
    const char *name;
    bool is64;
    std::initializer_list<uint8_t> opcode; // at code+0x10, operand right after
    uint32_t target;                       // rebased
    bool isReference;
};

class MachoCodeScan : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(MachoCodeScan, FindsOnlyWhatItShould)
{
    const ScanCase &c = GetParam();
    SyntheticMacho m;
    m.is64 = c.is64;
    std::copy(c.opcode.begin(), c.opcode.end(), m.code.begin() + 0x10);
    // Position of the 4-byte displacement inside the code, right after the opcode bytes.
    const uint32_t operand = 0x10 + static_cast<uint32_t>(c.opcode.size());
    // The displacement is counted from the end of the operand at rebased 0x400 plus the operand
    // position. For a one-byte call the operand is at 0x11, so the displacement is 0x100 - 0x415.
    PutU32(m.code, operand, c.target - (0x400 + operand + 4));
    const Bytes b = m.Build();

    DisassemblerMacho d(b.data(), b.size());
    ASSERT_TRUE(d.CheckHeader()) << d.FailureReason();
    DisassembledProgram program(d.Kind());
    ASSERT_TRUE(d.DisassembleInto(&program));
    const std::vector<uint32_t> expected =
        c.isReference ? std::vector<uint32_t>{0x400 + operand} : std::vector<uint32_t>{};
    EXPECT_EQ(d.Rel32Locations(), expected);

    Bytes assembled;
    ASSERT_EQ(reassembleProgram(&program, &assembled), PATCH_OK);
    // Reassembly must give back the file up to the detected length.
    EXPECT_TRUE(assembled == Bytes(b.begin(), b.begin() + d.Length()));
}

const ScanCase kScanCases[] = {
    {"CallIntoText", true, {0xE8}, 0x100, true},
    {"CallIntoText32", false, {0xE8}, 0x100, true},
    {"JccIntoText", true, {0x0F, 0x8F}, 0x100, true},
    {"JpIsNotTaken", true, {0x0F, 0x8A}, 0x100, false},
    {"CallOutsideSegments", true, {0xE8}, 0x5000, false},
    // Segments without sections are not recorded in 64-bit files only.
    {"CallIntoSectionlessSegment", true, {0xE8}, 0x2010, false},
    {"CallIntoSectionlessSegment32", false, {0xE8}, 0x2010, true},
    {"CallThroughPointer", true, {0xFF, 0x15}, 0x100, true},
    {"CallThroughPointer32", false, {0xFF, 0x15}, 0x100, false},
    {"JumpThroughPointer", true, {0xFF, 0x25}, 0x100, true},
    {"LoadRipRelative", true, {0x48, 0x8B, 0x05}, 0x100, true},
    {"LoadRipRelative32", false, {0x48, 0x8B, 0x05}, 0x100, false},
    {"LeaRipRelativeR9", true, {0x49, 0x8D, 0x0D}, 0x100, true},
};

INSTANTIATE_TEST_SUITE_P(Table, MachoCodeScan, ::testing::ValuesIn(kScanCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MachoDisassembler, EmptyCodeSectionsAreVisitedOnceEach)
{
    SyntheticMacho m;
    // Two empty sections where the real one starts, and the real one.
    m.sections = {{0x100000400ull, 0, 0x400, 0x80000400u},
                  {0x100000400ull, 0, 0x400, 0x80000000u},
                  {0x100000400ull, 0x200, 0x400, 0x80000400u}};
    m.code[0] = 0xE8;
    // The call sits at code offset 0 and ends at 0x405, so this displacement targets rebased
    // 0x100.
    PutU32(m.code, 1, 0x100 - 0x405);
    const Bytes b = m.Build();
    DisassembledProgram *raw = nullptr;
    ASSERT_EQ(DisassembleExecutable(b.data(), b.size(), &raw), PATCH_OK);
    ProgramPtr program(raw, FreeDisassembledProgram);
    EXPECT_EQ(OriginRvas(*program), (std::vector<uint32_t>{0x400, 0x400, 0x400}));
    Bytes assembled;
    ASSERT_EQ(reassembleProgram(program.get(), &assembled), PATCH_OK);
    // Only __TEXT's 0x1000 file bytes are rebuilt: the 64-bit file's sectionless segment is not
    // recorded, so its bytes at 0x1000 to 0x1100 lie past the detected length.
    EXPECT_TRUE(assembled == Bytes(b.begin(), b.begin() + 0x1000));
}

} // namespace

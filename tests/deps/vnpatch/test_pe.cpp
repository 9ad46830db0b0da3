// PE32 and PE32+ disassemblers: the linked fixtures go through the whole
// patch pipeline unchanged, header and relocation faults are refused with
// their texts, and the .text scan finds exactly the references it should.
#include "disassembler_win32.h"
#include "executabledetection.h"
#include "logcapture.h"
#include "test_pe_macho_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

using namespace vnpatch;
using namespace vntest;

namespace {

// Where the interesting parts of a PE file are, read independently of the
// disassembler.
struct PeLayout
{
    // Reads the header fields straight from the bytes: the 32-bit value at offset 60 is the PE
    // header's offset, and the optional header starts 24 bytes later, past the 4-byte signature
    // and the 20-byte file header. Nothing here is bounds-checked, so it is only fed the fixtures
    // or a copy of them taken before mutation.
    explicit PeLayout(const Bytes &b)
    {
        peOffset = GetU32(b, 60);
        optionalHeader = peOffset + 24;
        sizeOfOptionalHeader = GetU16(b, peOffset + 20);
        numberOfSections = GetU16(b, peOffset + 6);
        // The magic 0x20B marks PE32+. Its data directories start at 112 rather than 96 because
        // the image base and the stack and heap sizes grow to 64 bits.
        const bool plus = GetU16(b, optionalHeader) == 0x20B;
        directories = optionalHeader + (plus ? 112 : 96);
        sectionTable = optionalHeader + sizeOfOptionalHeader;
        // Each directory entry is 8 bytes, an RVA then a size. Entry 5 is the base relocation
        // table.
        relocRva = GetU32(b, directories + 8 * 5);
        relocSize = GetU32(b, directories + 8 * 5 + 4);
        // Section headers are 40 bytes each. The name field is 8 bytes and need not end in a NUL,
        // hence strnlen with 8. Offsets 12, 16 and 20 are the RVA, the raw size and the raw file
        // offset.
        for (uint32_t i = 0; i < numberOfSections; ++i) {
            const size_t s = sectionTable + 40 * i;
            const std::string name(reinterpret_cast<const char *>(&b[s]), strnlen(reinterpret_cast<const char *>(&b[s]), 8));
            sections[name] = s;
            const uint32_t va = GetU32(b, s + 12), raw = GetU32(b, s + 20), rawSize = GetU32(b, s + 16);
            // The largest raw end over all sections is where the executable's bytes stop. The
            // fixture test expects IdentifyExecutable to report exactly this length.
            rawEnd = std::max<size_t>(rawEnd, raw + rawSize);
            // Maps the table's RVA to a file offset through the section that holds it. For
            // example, a section at RVA 0x3000 with raw data at 0x600 turns RVA 0x3010 into 0x610.
            // If no section holds it, relocOffset stays 0.
            if (relocRva >= va && relocRva < va + rawSize)
                relocOffset = raw + (relocRva - va);
        }
    }
    // Both helpers re-read the header from the bytes they are given, so after a mutation they show
    // the new values. An unknown name throws std::out_of_range from at().
    uint32_t SectionRaw(const Bytes &b, const std::string &name) const { return GetU32(b, sections.at(name) + 20); }
    uint32_t SectionRva(const Bytes &b, const std::string &name) const { return GetU32(b, sections.at(name) + 12); }

    // These are file offsets into the buffer and counts, all set by the constructor.
    size_t peOffset, optionalHeader, sizeOfOptionalHeader, numberOfSections, directories, sectionTable;
    uint32_t relocRva, relocSize;
    size_t relocOffset = 0;
    size_t rawEnd = 0;
    std::map<std::string, size_t> sections;
};

// Runs CheckHeader and ignores its result. Callers then read FailureReason, which is null when the
// header was accepted.
template <typename T>
std::unique_ptr<T> Checked(const Bytes &b)
{
    auto d = std::make_unique<T>(b.data(), b.size());
    d->CheckHeader();
    return d;
}

// Pairs a linked fixture with the kind detection must report for it.
struct FixtureCase
{
    const char *file;
    ExecutableKind kind;
};

class PeFixture : public ::testing::TestWithParam<FixtureCase>
{
};

TEST_P(PeFixture, IsDetectedAndReassemblesByteForByte)
{
    const Bytes original = ReadFixture(GetParam().file);
    ASSERT_FALSE(original.empty());
    const PeLayout layout(original);
    ASSERT_NE(layout.relocSize, 0u) << "fixture must keep its base relocations";
    ASSERT_NE(layout.relocOffset, 0u);

    // Trailing bytes are not part of the executable.
    Bytes withTail = original;
    // 300 filler bytes go after the image, so detection and disassembly must stop at the
    // executable's own end rather than the buffer's.
    withTail.insert(withTail.end(), 300, 0xA5);
    ExecutableKind kind = UNKNOWN;
    uint32_t length = 0;
    ASSERT_EQ(IdentifyExecutable(withTail.data(), withTail.size(), &kind, &length), PATCH_OK);
    EXPECT_EQ(kind, GetParam().kind);
    EXPECT_EQ(length, layout.rawEnd);
    // The fixture itself has no trailing data, so its size equals the raw end of its last section.
    EXPECT_EQ(length, original.size());

    DisassembledProgram *program = nullptr;
    ASSERT_EQ(DisassembleExecutable(withTail.data(), withTail.size(), &program), PATCH_OK);
    // The program comes from DisassembleExecutable, so it is released through
    // FreeDisassembledProgram.
    std::unique_ptr<DisassembledProgram, void (*)(DisassembledProgram *)> owner(program, FreeDisassembledProgram);
    EXPECT_EQ(program->Kind(), GetParam().kind);

    // The relocation table is one placeholder and none of its bytes are copied.
    const InstructionCounts counts = CountInstructions(*program);
    EXPECT_EQ(counts.peRelocs, 1u);
    EXPECT_GT(counts.abs32, 0u);
    EXPECT_GT(counts.rel32, 0u);
    EXPECT_EQ(counts.other, 0u);
    // Byte accounting: the copied bytes, plus four for each abs32 and rel32 reference, plus the
    // whole relocation table make up exactly the executable length.
    EXPECT_EQ(counts.bytes + 4 * (counts.abs32 + counts.rel32) + layout.relocSize, length);

    Bytes assembled;
    ASSERT_EQ(reassembleProgram(program, &assembled), PATCH_OK);
    // The appended tail is not reproduced; only the executable's length comes back.
    ASSERT_EQ(assembled.size(), length);
    // The regenerated relocation table first, so a mismatch there is named.
    EXPECT_TRUE(std::equal(original.begin() + layout.relocOffset,
                           original.begin() + layout.relocOffset + layout.relocSize,
                           assembled.begin() + layout.relocOffset))
        << "regenerated base relocation table differs";
    EXPECT_TRUE(assembled == Bytes(original.begin(), original.begin() + length));
}

INSTANTIATE_TEST_SUITE_P(Linked, PeFixture,
                         ::testing::Values(FixtureCase{"pe/prog32.exe", WIN_32_X86},
                                           FixtureCase{"pe/prog64.exe", WIN_32_X64}),
                         [](const auto &info) { return info.param.kind == WIN_32_X86 ? "Pe32" : "Pe32Plus"; });

TEST(PeDisassembler, EachClassTakesOnlyItsOwnFormat)
{
    const Bytes pe32 = ReadFixture("pe/prog32.exe");
    const Bytes pe64 = ReadFixture("pe/prog64.exe");
    EXPECT_STREQ(Checked<DisassemblerWin32X86>(pe64)->FailureReason(),
                 "64 bit executables are not supported by this disassembler");
    EXPECT_STREQ(Checked<DisassemblerWin32X64>(pe32)->FailureReason(),
                 "32 bit executables are not supported by this disassembler");
    EXPECT_EQ(Checked<DisassemblerWin32X86>(pe32)->FailureReason(), nullptr);
    EXPECT_EQ(Checked<DisassemblerWin32X64>(pe64)->FailureReason(), nullptr);
    // The PE32+ image base needs 64 bits to hold 0x140000000.
    EXPECT_EQ(Checked<DisassemblerWin32X64>(pe64)->ImageBase(), 0x140000000u);
}

// ---------------------------------------------------------------------------
// Header checks, each a one-field change of the PE32 (or PE32+) fixture.

struct HeaderCase
{
    const char *name;
    bool pe32Plus;
    // Receives the layout read before the mutation, so its offsets point into the unmodified
    // structure.
    std::function<void(Bytes &, const PeLayout &)> mutate;
    const char *reason; // null: accepted
};

class PeHeaderCheck : public ::testing::TestWithParam<HeaderCase>
{
};

// A refused header must also make IdentifyExecutable fail. kind and length start at non-default
// values so that resetting them to UNKNOWN and 0 can be seen.
TEST_P(PeHeaderCheck, RefusesWithItsText)
{
    const HeaderCase &c = GetParam();
    Bytes b = ReadFixture(c.pe32Plus ? "pe/prog64.exe" : "pe/prog32.exe");
    const PeLayout layout(b);
    c.mutate(b, layout);
    const char *reason = c.pe32Plus ? Checked<DisassemblerWin32X64>(b)->FailureReason()
                                    : Checked<DisassemblerWin32X86>(b)->FailureReason();
    if (c.reason)
        EXPECT_STREQ(reason, c.reason);
    else
        EXPECT_EQ(reason, nullptr) << reason;
    if (c.reason) {
        ExecutableKind kind = WIN_32_X86;
        uint32_t length = 1;
        EXPECT_EQ(IdentifyExecutable(b.data(), b.size(), &kind, &length), PATCH_NOT_EXECUTABLE);
        EXPECT_EQ(kind, UNKNOWN);
        EXPECT_EQ(length, 0u);
    }
}

void SetName(Bytes &b, const PeLayout &l, const char *from, const char *to)
{
    // Always copies 8 bytes, so `to` must supply all 8, which is why ".textx\0\0" is padded by
    // hand.
    std::memcpy(&b[l.sections.at(from)], to, 8);
}

// Each case changes one field. The near-4G offset tests wraparound. The size-24 offset is masked
// to a multiple of 8, so its refusal comes from the room left after it and not from alignment,
// which 0x84 tests. 95 and 111 are one byte short of the directory starts. directories+44 is entry
// 5's size, and optionalHeader+56 is SizeOfImage. A size of 96+40 holds only directories 0 to 4.
const HeaderCase kHeaderCases[] = {
    {"Only63Bytes", false, [](Bytes &b, const PeLayout &) { b.resize(63); }, "Too small"},
    {"NoMz", false, [](Bytes &b, const PeLayout &) { b[1] = 'X'; }, "Not MZ"},
    {"LfanewZero", false, [](Bytes &b, const PeLayout &) { PutU32(b, 60, 0); }, "Bad offset to PE header"},
    {"LfanewNear4G", false, [](Bytes &b, const PeLayout &) { PutU32(b, 60, 0xFFFFFFF8u); }, "Bad offset to PE header"},
    {"LfanewLeavesNoFileHeader", false,
     [](Bytes &b, const PeLayout &) { PutU32(b, 60, static_cast<uint32_t>(b.size() - 24) & ~7u); },
     "Bad offset to PE header"},
    {"LfanewMisaligned", false, [](Bytes &b, const PeLayout &) { PutU32(b, 60, 0x84); }, "Misaligned PE header"},
    {"NoSignature", false, [](Bytes &b, const PeLayout &l) { b[l.peOffset + 2] = 1; }, "no PE signature"},
    {"OptionalHeaderPastEnd", false, [](Bytes &b, const PeLayout &l) { PutU16(b, l.peOffset + 20, 0xFFFF); },
     "optional header past end of file"},
    {"OptionalHeaderOneByte", false, [](Bytes &b, const PeLayout &l) { PutU16(b, l.peOffset + 20, 1); },
     "optional header no magic"},
    {"RomMagic", false, [](Bytes &b, const PeLayout &l) { PutU16(b, l.optionalHeader, 0x107); }, "unrecognized magic"},
    {"Pe32OptionalHeader95", false, [](Bytes &b, const PeLayout &l) { PutU16(b, l.peOffset + 20, 95); },
     "optional header too short"},
    {"Pe32PlusOptionalHeader111", true, [](Bytes &b, const PeLayout &l) { PutU16(b, l.peOffset + 20, 111); },
     "optional header too short"},
    {"RelocDirectoryLargerThanImage", false,
     [](Bytes &b, const PeLayout &l) { PutU32(b, l.directories + 44, GetU32(b, l.optionalHeader + 56) + 1); },
     "malformed data directory"},
    {"DirectoryBeyondOptionalHeader", false, [](Bytes &b, const PeLayout &l) { PutU16(b, l.peOffset + 20, 96 + 40); },
     "malformed data directory"},
    // The count is compared as a signed number: a negative count has no
    // directories at all, so nothing can be malformed.
    {"NegativeDirectoryCountReadsNone", false,
     [](Bytes &b, const PeLayout &l) {
         // The directory count field lies in the four bytes just before the first directory entry.
         PutU32(b, l.directories - 4, 0x80000000u);
         // A relocation size of 0xFFFFFFFF would be malformed if it were read, so acceptance shows
         // the entry is skipped.
         PutU32(b, l.directories + 44, 0xFFFFFFFFu);
     },
     nullptr},
    {"TextNameWithSuffix", false, [](Bytes &b, const PeLayout &l) { SetName(b, l, ".text", ".textx\0\0"); },
     "Resource-only executables are not yet supported"},
    {"TextNameWithSuffixPlus", true, [](Bytes &b, const PeLayout &l) { SetName(b, l, ".text", ".text$mn"); },
     "Resource-only executables are not yet supported"},
    {"SectionTablePastEnd", false, [](Bytes &b, const PeLayout &l) { PutU16(b, l.peOffset + 6, 0xFFFF); },
     "sections past end of file"},
};

// Uses each case's name field as the test name.
INSTANTIATE_TEST_SUITE_P(Table, PeHeaderCheck, ::testing::ValuesIn(kHeaderCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Base relocation table faults: accepted headers, failed disassembly (25).

struct RelocCase
{
    const char *name;
    bool pe32Plus;
    std::function<void(Bytes &, const PeLayout &)> mutate;
    // Unlike HeaderCase, every case here has a failure text.
    const char *reason;
};

class PeRelocFault : public ::testing::TestWithParam<RelocCase>
{
};

TEST_P(PeRelocFault, FailsTheDisassembly)
{
    const RelocCase &c = GetParam();
    Bytes b = ReadFixture(c.pe32Plus ? "pe/prog64.exe" : "pe/prog32.exe");
    const PeLayout layout(b);
    c.mutate(b, layout);
    // These faults pass the header check, so a disassembler is found; only DisassembleInto fails.
    std::unique_ptr<Disassembler> d = FindDisassembler(b.data(), b.size());
    ASSERT_TRUE(d);
    DisassembledProgram program(d->Kind());
    {
        // Keeps the failure's log output out of the test output while the disassembly runs.
        LogCapture quiet;
        EXPECT_FALSE(d->DisassembleInto(&program));
    }
    EXPECT_STREQ(d->FailureReason(), c.reason);
    // A failed disassembly leaves no partial instructions in the program.
    EXPECT_EQ(program.Instructions().Count(), 0u);

    // Starts as a non-null dummy that is never dereferenced, so the test can see that failure
    // resets the output to null.
    DisassembledProgram *out = reinterpret_cast<DisassembledProgram *>(1);
    EXPECT_EQ(DisassembleExecutable(b.data(), b.size(), &out), PATCH_DISASSEMBLY_FAILED);
    EXPECT_EQ(out, nullptr);
}

// relocOffset+4 is the first block's size and relocOffset+8 its first entry, whose top four bits
// are the type: 0xA for 64-bit and 0x3 for 32-bit. Neither 4 nor 10 is accepted as a block size.
// 0xFFFFFFFC wraps when added to an offset. directories+40 is the table's RVA, and the last case
// makes its size one byte longer than the file after it.
const RelocCase kRelocCases[] = {
    {"BlockSize10", false, [](Bytes &b, const PeLayout &l) { PutU32(b, l.relocOffset + 4, 10); },
     "unreasonable relocs block"},
    {"BlockSize4", true, [](Bytes &b, const PeLayout &l) { PutU32(b, l.relocOffset + 4, 4); },
     "unreasonable relocs block"},
    {"BlockPastEnd", false, [](Bytes &b, const PeLayout &l) { PutU32(b, l.relocOffset + 4, 0x7FFFFFF8u); },
     ".relocs block outside image"},
    {"BlockSizeWrapping", true, [](Bytes &b, const PeLayout &l) { PutU32(b, l.relocOffset + 4, 0xFFFFFFFCu); },
     ".relocs block outside image"},
    {"Dir64EntryInPe32", false, [](Bytes &b, const PeLayout &l) { PutU16(b, l.relocOffset + 8, 0xA010); },
     "unknown type of reloc"},
    {"HighLowEntryInPe32Plus", true, [](Bytes &b, const PeLayout &l) { PutU16(b, l.relocOffset + 8, 0x3010); },
     "unknown type of reloc"},
    {"TableRvaInNoSection", false, [](Bytes &b, const PeLayout &l) { PutU32(b, l.directories + 40, 0x00F00000u); },
     ".relocs outside image"},
    {"TableRunsPastFile", false,
     [](Bytes &b, const PeLayout &l) { PutU32(b, l.directories + 44, static_cast<uint32_t>(b.size() - l.relocOffset + 1)); },
     ".relocs outside image"},
};

INSTANTIATE_TEST_SUITE_P(Table, PeRelocFault, ::testing::ValuesIn(kRelocCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A type-0 entry is padding. Zeroing the first entry must remove exactly its location, page + low
// 12 bits (for example page 0x1000 and entry 0x3010 give 0x1010), and change nothing else.
TEST(PeDisassembler, TypeZeroRelocationEntriesAreSkipped)
{
    Bytes b = ReadFixture("pe/prog32.exe");
    const PeLayout layout(b);
    const auto before = Checked<DisassemblerWin32X86>(b);
    DisassembledProgram p1(WIN_32_X86);
    ASSERT_TRUE(before->DisassembleInto(&p1));

    const uint16_t firstEntry = GetU16(b, layout.relocOffset + 8);
    const uint32_t page = GetU32(b, layout.relocOffset);
    PutU16(b, layout.relocOffset + 8, 0);
    const auto after = Checked<DisassemblerWin32X86>(b);
    DisassembledProgram p2(WIN_32_X86);
    ASSERT_TRUE(after->DisassembleInto(&p2));
    std::vector<uint32_t> expected = before->Abs32Locations();
    expected.erase(std::find(expected.begin(), expected.end(), page + (firstEntry & 0xFFF)));
    EXPECT_EQ(after->Abs32Locations(), expected);
}

TEST(PeDisassembler, TruncatedSectionFailsTheDisassembly)
{
    Bytes b = ReadFixture("pe/prog64.exe");
    // Dropping one byte leaves the last section's raw data one byte short of the file.
    b.resize(b.size() - 1); // the last section's raw data no longer fits
    DisassembledProgram *out = nullptr;
    EXPECT_EQ(DisassembleExecutable(b.data(), b.size(), &out), PATCH_DISASSEMBLY_FAILED);
    EXPECT_EQ(out, nullptr);
}

// RVAs before the first section map to the same file offset. DescribeRVA adds a section and offset
// only for RVAs inside a section, as 0x10 shows.
TEST(PeDisassembler, RvaLookups)
{
    const Bytes b = ReadFixture("pe/prog32.exe");
    const PeLayout layout(b);
    const auto d = Checked<DisassemblerWin32X86>(b);
    const uint32_t textRva = layout.SectionRva(b, ".text");
    EXPECT_EQ(d->RVAToFileOffset(textRva + 5), layout.SectionRaw(b, ".text") + 5);
    EXPECT_EQ(d->DescribeRVA(textRva + 0x1a), "101a (.text+1a)");
    EXPECT_EQ(d->DescribeRVA(0x10), "10");
    EXPECT_EQ(d->RVAToFileOffset(0), 0u);
    EXPECT_EQ(d->RVAToFileOffset(2), 2u);

    LogCapture capture;
    // An RVA in no section gives 0xFFFFFFFF and logs the message checked below.
    EXPECT_EQ(d->RVAToFileOffset(0x00F00000u), 0xFFFFFFFFu);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"REACHED UNREACHABLE"});
}

// ---------------------------------------------------------------------------
// The .text scan on a small hand-made image: .text at RVA 0x1000 (file
// 0x200, 0x200 bytes), .data at RVA 0x2000, .reloc at RVA 0x3000;
// SizeOfImage 0x5000, so RVA 0x4000 is inside the image but in no section.

constexpr uint32_t kTextRva = 0x1000;

// Builds a 0x800-byte image with .text, .data and .reloc, each with 0x200 raw bytes at 0x200,
// 0x400 and 0x600. .text starts filled with 0x90 bytes.
struct SyntheticPe
{
    bool plus = false;
    Bytes text = Bytes(0x200, 0x90);
    std::vector<uint32_t> relocs; // RVAs

    Bytes Build() const
    {
        Bytes b(0x800, 0);
        b[0] = 'M';
        b[1] = 'Z';
        const size_t pe = 0x80;
        PutU32(b, 60, pe);
        PutU32(b, pe, 0x4550);
        // 0x8664 and 0x14C are the standard x64 and x86 machine types. The section count is fixed
        // at 3.
        PutU16(b, pe + 4, plus ? 0x8664 : 0x14C);
        PutU16(b, pe + 6, 3);
        const uint16_t optSize = plus ? 240 : 224;
        PutU16(b, pe + 20, optSize);
        const size_t opt = pe + 24;
        PutU16(b, opt, plus ? 0x20B : 0x10B);
        // PE32 keeps BaseOfData at opt+24, so its 32-bit image base sits at opt+28. PE32+ has no
        // such field and stores a 64-bit base at opt+24.
        if (plus)
            PutU64(b, opt + 24, 0x140000000ull);
        else
            PutU32(b, opt + 28, 0x400000);
        // SizeOfImage is 0x5000, and 16 is the directory count.
        PutU32(b, opt + 56, 0x5000);
        const size_t dirs = opt + (plus ? 112 : 96);
        PutU32(b, dirs - 4, 16);

        Bytes table;
        // Groups consecutive RVAs that share a 4 KiB page into one block, so relocs must be sorted
        // by page. Each entry is the type in the top four bits OR the page offset. An odd count
        // gets a zero entry so the block size stays a multiple of 4. For example, {0x1040} gives
        // page 0x1000 with entries 0x3040 and 0, a 12-byte block.
        for (size_t i = 0; i < relocs.size();) {
            const uint32_t page = relocs[i] & ~0xFFFu;
            std::vector<uint16_t> entries;
            for (; i < relocs.size() && (relocs[i] & ~0xFFFu) == page; ++i)
                entries.push_back(static_cast<uint16_t>((plus ? 0xA000 : 0x3000) | (relocs[i] & 0xFFF)));
            if (entries.size() % 2)
                entries.push_back(0);
            const size_t at = table.size();
            table.resize(at + 8 + 2 * entries.size());
            PutU32(table, at, page);
            PutU32(table, at + 4, static_cast<uint32_t>(8 + 2 * entries.size()));
            for (size_t e = 0; e < entries.size(); ++e)
                PutU16(table, at + 8 + 2 * e, entries[e]);
        }
        // With no relocs the relocation directory stays zero.
        if (!table.empty()) {
            PutU32(b, dirs + 40, 0x3000);
            PutU32(b, dirs + 44, static_cast<uint32_t>(table.size()));
        }

        const struct
        {
            const char *name;
            uint32_t rva, raw;
        } sections[] = {{".text", kTextRva, 0x200}, {".data", 0x2000, 0x400}, {".reloc", 0x3000, 0x600}};
        for (size_t i = 0; i < 3; ++i) {
            const size_t s = opt + optSize + 40 * i;
            // The buffer is already zeroed, so the names need no explicit padding.
            std::memcpy(&b[s], sections[i].name, std::strlen(sections[i].name));
            PutU32(b, s + 8, 0x200);
            PutU32(b, s + 12, sections[i].rva);
            PutU32(b, s + 16, 0x200);
            PutU32(b, s + 20, sections[i].raw);
        }
        std::copy(text.begin(), text.end(), b.begin() + 0x200);
        // The table must fit .reloc's 0x200 raw bytes, and the .text bytes fill exactly 0x200.
        std::copy(table.begin(), table.end(), b.begin() + 0x600);
        return b;
    }

    // Places bytes at an offset within .text.
    void Put(size_t offset, std::initializer_list<uint8_t> bytes)
    {
        // offset plus the byte count must stay within the 0x200 .text bytes.
        std::copy(bytes.begin(), bytes.end(), text.begin() + offset);
    }
    void PutTarget(size_t operandOffset, uint32_t targetRva)
    {
        // A rel32 operand holds the target minus the RVA just after the operand. For an operand at
        // .text+0x11 aimed at 0x1100, that is 0x1100 − 0x1015 = 0xEB.
        PutU32(text, operandOffset, targetRva - (kTextRva + static_cast<uint32_t>(operandOffset) + 4));
    }
};

std::vector<uint32_t> ScanRel32(const SyntheticPe &pe)
{
    const Bytes b = pe.Build();
    std::unique_ptr<Disassembler> d;
    if (pe.plus)
        d = std::make_unique<DisassemblerWin32X64>(b.data(), b.size());
    else
        d = std::make_unique<DisassemblerWin32X86>(b.data(), b.size());
    // These checks are non-fatal, so the locations are returned even after a failure.
    EXPECT_TRUE(d->CheckHeader()) << d->FailureReason();
    DisassembledProgram program(d->Kind());
    EXPECT_TRUE(d->DisassembleInto(&program));
    if (pe.plus)
        return static_cast<DisassemblerWin32X64 *>(d.get())->Rel32Locations();
    return static_cast<DisassemblerWin32X86 *>(d.get())->Rel32Locations();
}

struct ScanCase
{
    const char *name;
    bool plus;
    std::initializer_list<uint8_t> opcode; // placed at .text+0x10, operand right after
    // target is an RVA. isReference says whether the operand's RVA should be reported.
    uint32_t target;
    bool isReference;
};

class PeTextScan : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(PeTextScan, FindsOnlyWhatItShould)
{
    const ScanCase &c = GetParam();
    SyntheticPe pe;
    pe.plus = c.plus;
    pe.Put(0x10, c.opcode);
    const size_t operand = 0x10 + c.opcode.size();
    pe.PutTarget(operand, c.target);
    const std::vector<uint32_t> found = ScanRel32(pe);
    const std::vector<uint32_t> expected = c.isReference ? std::vector<uint32_t>{kTextRva + uint32_t(operand)}
                                                         : std::vector<uint32_t>{};
    EXPECT_EQ(found, expected);
}

// Rel32 branches count only when they land in .text. Jp and jnp are left out. FF 15 is absolute in
// 32-bit code but RIP-relative in PE32+. RIP-relative targets count anywhere below SizeOfImage,
// even outside sections (0x4000), but not at 0x5000. ModRM 0x45 has a base register, and the
// REX-prefixed forms are looked for only in PE32+.
const ScanCase kScanCases[] = {
    {"CallIntoText", false, {0xE8}, 0x1100, true},
    {"JumpIntoTextPlus", true, {0xE9}, 0x1100, true},
    {"CallIntoData", false, {0xE8}, 0x2000, false},
    {"CallIntoDataPlus", true, {0xE8}, 0x2000, false},
    {"NearJccIntoText", false, {0x0F, 0x85}, 0x1180, true},
    {"JpIsNotABranchWeTake", false, {0x0F, 0x8A}, 0x1180, false},
    {"JnpIsNotABranchWeTake", true, {0x0F, 0x8B}, 0x1180, false},
    {"CallThroughPointerIn32Bit", false, {0xFF, 0x15}, 0x2000, false},
    {"CallThroughPointerRipRelative", true, {0xFF, 0x15}, 0x2000, true},
    {"JumpThroughPointerOutsideSections", true, {0xFF, 0x25}, 0x4000, true},
    {"CallThroughPointerPastImage", true, {0xFF, 0x15}, 0x5000, false},
    {"LeaRipRelative", true, {0x48, 0x8D, 0x05}, 0x2010, true},
    {"MovRipRelativeR15", true, {0x4C, 0x8B, 0x3D}, 0x2010, false}, // REX 4C is not one of the forms
    {"MovRipRelativeRcx", true, {0x49, 0x8B, 0x0D}, 0x2010, true},
    {"LeaWithBaseRegister", true, {0x48, 0x8D, 0x45}, 0x2010, false},
    {"LeaIn32Bit", false, {0x48, 0x8D, 0x05}, 0x1100, false},
};

INSTANTIATE_TEST_SUITE_P(Table, PeTextScan, ::testing::ValuesIn(kScanCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PeTextScan, CandidateOverlappingARelocationResumesAfterIt)
{
    SyntheticPe pe;
    // .text+0x20 is relocated. A call at 0x1F would have its operand on it;
    // the scan then goes on at 0x24, so the jcc bytes at 0x22 (the top of the
    // relocated value) are never seen as an instruction.
    pe.relocs = {kTextRva + 0x20};
    pe.Put(0x1F, {0xE8});
    // The value is stored little-endian, which gives the byte order shown.
    PutU32(pe.text, 0x20, 0x850F1000u); // 00 10 0F 85
    // This would be the jcc's operand if the 0F 85 bytes were decoded, so finding nothing here
    // shows they are skipped.
    pe.PutTarget(0x24, 0x1100);
    // A call right after is found.
    pe.Put(0x28, {0xE8});
    pe.PutTarget(0x29, 0x1000);
    EXPECT_EQ(ScanRel32(pe), (std::vector<uint32_t>{kTextRva + 0x29}));
}

TEST(PeDisassembler, RelocationTableIsBoundedByTheGivenRangeNotTheExecutableLength)
{
    // The table starts in the last 8 bytes of .reloc's raw data, so its one
    // entry lies in the bytes after the executable. They are within the
    // range the disassembler was given, so the table is read.
    SyntheticPe pe;
    pe.relocs = {kTextRva + 0x40};
    PutU32(pe.text, 0x40, 0x401010);
    Bytes b = pe.Build();
    ASSERT_EQ(b.size(), 0x800u);
    // The PE header is at 0x80; 24 bytes take it to the optional header, 96 more to the PE32
    // directories, and 8×5 to the relocation entry.
    const size_t directory = 0x80 + 24 + 96 + 8 * 5;
    ASSERT_EQ(GetU32(b, directory), 0x3000u);
    const uint32_t tableSize = GetU32(b, directory + 4);
    const Bytes table(b.begin() + 0x600, b.begin() + 0x600 + tableSize);
    std::fill(b.begin() + 0x600, b.begin() + 0x600 + tableSize, 0);
    // Moves the table to 0x7F8, the last 8 bytes of .reloc's raw data, so its header ends at
    // 0x800. Its 12 bytes (8 of header, one entry plus padding) then run to 0x804.
    b.resize(0x7F8);
    b.insert(b.end(), table.begin(), table.end());
    // RVA 0x31F8 is .reloc's 0x3000 plus 0x1F8, which maps to file offset 0x7F8.
    PutU32(b, directory, 0x31F8);

    DisassemblerWin32X86 d(b.data(), b.size());
    ASSERT_TRUE(d.CheckHeader()) << d.FailureReason();
    // The executable length still ends at the last section, 0x800, while the buffer is 0x804.
    EXPECT_EQ(d.Length(), 0x800u);
    DisassembledProgram program(WIN_32_X86);
    ASSERT_TRUE(d.DisassembleInto(&program)) << d.FailureReason();
    EXPECT_EQ(d.Abs32Locations(), std::vector<uint32_t>{kTextRva + 0x40});

    // A table that also runs past the range is still refused.
    b.resize(b.size() - 1);
    DisassemblerWin32X86 shorter(b.data(), b.size());
    ASSERT_TRUE(shorter.CheckHeader());
    DisassembledProgram refused(WIN_32_X86);
    EXPECT_FALSE(shorter.DisassembleInto(&refused));
    EXPECT_STREQ(shorter.FailureReason(), ".relocs outside image");
}

TEST(PeDisassembler, RelocatedValuesBecomeAbsoluteLabels)
{
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "PE32+" : "PE32");
        SyntheticPe pe;
        pe.plus = plus;
        pe.relocs = {kTextRva + 0x40, kTextRva + 0x80};
        const uint64_t base = plus ? 0x140000000ull : 0x400000;
        // Each relocated slot holds the image base plus an RVA. In PE32+ the high dword at +4
        // completes the 8-byte value.
        PutU32(pe.text, 0x40, static_cast<uint32_t>(base + 0x2004));
        PutU32(pe.text, 0x80, static_cast<uint32_t>(base + 0x1010));
        if (plus)
            PutU32(pe.text, 0x84, static_cast<uint32_t>(base >> 32));
        const Bytes b = pe.Build();
        DisassembledProgram *program = nullptr;
        ASSERT_EQ(DisassembleExecutable(b.data(), b.size(), &program), PATCH_OK);
        std::unique_ptr<DisassembledProgram, void (*)(DisassembledProgram *)> owner(program, FreeDisassembledProgram);
        EXPECT_EQ(program->ImageBase(), base);
        ASSERT_EQ(program->Abs32Labels().size(), 2u);
        // The labels are keyed by RVA in ascending order, so 0x1010 comes first even though it was
        // relocated second.
        EXPECT_EQ(program->Abs32Labels().begin()->first, 0x1010u);
        EXPECT_EQ(program->Abs32Labels().rbegin()->first, 0x2004u);
        Bytes assembled;
        ASSERT_EQ(reassembleProgram(program, &assembled), PATCH_OK);
        // Reassembly must rebuild the relocated values and the table byte for byte.
        EXPECT_TRUE(assembled == b);
    }
}

} // namespace

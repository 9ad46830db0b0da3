/*
 * Tests EncodedProgram end to end: building it through its Append and Set calls, saving it to byte
 * streams, loading those streams back, and assembling the ops into output bytes, including the PE
 * and ELF relocation tables that assembly regenerates. Hand-built programs reach the loader
 * through Tables and StreamSet. Tables encodes each table as a varint count followed by varint
 * entries, in the stream order the saver uses. StreamSet serializes the streams into one buffer
 * and loads from it. Golden cases pin exact stream and output bytes, parameterized cases pin
 * assembly and relocation rules, and further tests feed truncated, oversized and random streams to
 * the loader.
 */
#include "armbranch.h"
#include "disassembledprogram.h"
#include "encodedprogram.h"
#include "logcapture.h"
#include "programroundtrip.h"
#include "streams.h"
#include "tempdir.h"
#include "testbytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace vnpatch;
using vntest::Bytes;
using vntest::sinkBytes;

namespace {

// Lets a unique_ptr release programs that LoadEncodedProgram hands out, by passing them to
// FreeEncodedProgram.
struct EncodedDeleter
{
    void operator()(EncodedProgram *p) const { FreeEncodedProgram(p); }
};
using EncodedPtr = std::unique_ptr<EncodedProgram, EncodedDeleter>;

// Parses space-separated hex pairs into bytes: %2x skips leading whitespace and takes at most two
// digits, and %n gives how far to advance. "0C 00" yields {0x0C, 0x00}; the end of the text or a
// non-hex character ends the loop.
Bytes Hex(const std::string &text)
{
    Bytes bytes;
    unsigned value;
    int consumed;
    const char *p = text.c_str();
    while (std::sscanf(p, "%2x%n", &value, &consumed) == 1) {
        bytes.push_back(static_cast<uint8_t>(value));
        p += consumed;
    }
    return bytes;
}

// Copies a table into a vector so gtest can compare and print it.
std::vector<uint32_t> Entries(const GrowableArray<uint32_t> &table)
{
    return std::vector<uint32_t>(table.begin(), table.end());
}

// The streams a program serializes to, all ten of the set.
std::vector<Bytes> StreamsOf(const EncodedProgram &program)
{
    ByteSinkSet set;
    EXPECT_EQ(SaveEncodedProgram(&program, &set), PATCH_OK);
    std::vector<Bytes> streams;
    // Collects every stream the save produced, however many the set holds, so callers can check
    // the count.
    for (uint32_t i = 0; i < set.Count(); ++i)
        streams.push_back(sinkBytes(set.Stream(i)));
    return streams;
}

// A serialized stream set holding the given streams, and a source set over it.
class StreamSet
{
public:
    // Writes each given stream into its own slot, serializes the whole set into m_bytes, and
    // points m_source at that buffer.
    explicit StreamSet(const std::vector<Bytes> &streams)
    {
        ByteSinkSet set;
        set.SetCount(static_cast<uint32_t>(streams.size()));
        for (size_t i = 0; i < streams.size(); ++i)
            EXPECT_TRUE(set.Stream(static_cast<uint32_t>(i)).Write(streams[i].data(), streams[i].size()));
        ByteSink sink;
        EXPECT_TRUE(set.Serialize(&sink));
        m_bytes = sinkBytes(sink);
        // m_source reads from m_bytes' storage, so m_bytes must not change while this object is
        // loaded from.
        EXPECT_TRUE(m_source.Init(m_bytes.data(), m_bytes.size()));
    }

    PatchStatus Load(EncodedPtr *program)
    {
        // Seeded with a non-null value so the check below proves that a failed load writes null
        // rather than leaving the output untouched.
        EncodedProgram *raw = reinterpret_cast<EncodedProgram *>(1);
        const PatchStatus status = LoadEncodedProgram(&m_source, &raw);
        if (status != PATCH_OK) {
            EXPECT_EQ(raw, nullptr);
        }
        // Takes ownership on success; on failure this resets the pointer to null.
        program->reset(raw);
        return status;
    }

private:
    Bytes m_bytes;
    ByteSourceSet m_source;
};

// Writes value as a little-endian base-128 varint: seven bits per byte, with the high bit set on
// every byte but the last. 0x400000 becomes 80 80 80 02, the start of stream 0 in the Pe32 golden
// case.
void PutVarint(Bytes *out, uint32_t value)
{
    while (value >= 0x80) {
        // The uint8_t cast keeps only the low seven bits plus the continuation bit.
        out->push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<uint8_t>(value));
}

// Encodes a table as a varint count, then one varint per entry. With delta, each entry is stored
// as its difference from the previous one, wrapping modulo 2^32: rel32 rvas {0x1010, 0x1000} give
// 02, then 90 20, then F0 FF FF FF 0F for the difference 0xFFFFFFF0.
Bytes Table(const std::vector<uint32_t> &entries, bool delta = false)
{
    Bytes out;
    PutVarint(&out, static_cast<uint32_t>(entries.size()));
    uint32_t previous = 0;
    for (uint32_t entry : entries) {
        PutVarint(&out, delta ? entry - previous : entry);
        previous = entry;
    }
    return out;
}

// The tables of a program as a patch would carry them, unchecked.
struct Tables
{
    // Field order matters: the assembly cases below initialize Tables by position, ops first and
    // imageBase last.
    std::vector<uint32_t> ops;
    std::vector<uint32_t> origins;
    std::vector<uint32_t> copyCounts;
    Bytes copyBytes;
    std::vector<uint32_t> rel32Ix;
    std::vector<uint32_t> abs32Ix;
    std::vector<uint32_t> rel32Rvas;
    std::vector<uint32_t> abs32Rvas;
    uint32_t imageBase = 0;

    // Lays the tables out in the stream order the saver writes: image base with origins, ops, copy
    // bytes after their length, abs32 indices, rel32 indices, abs32 and rel32 rvas as deltas, then
    // copy counts. A default Tables therefore matches the Empty golden case.
    std::vector<Bytes> Streams() const
    {
        // Only streams 0 to 7 get content; stream 8 stays empty, as in every golden case.
        std::vector<Bytes> s(9);
        PutVarint(&s[0], imageBase);
        const Bytes origins_ = Table(origins);
        s[0].insert(s[0].end(), origins_.begin(), origins_.end());
        s[1] = Table(ops);
        PutVarint(&s[2], static_cast<uint32_t>(copyBytes.size()));
        s[2].insert(s[2].end(), copyBytes.begin(), copyBytes.end());
        s[3] = Table(abs32Ix);
        s[4] = Table(rel32Ix);
        s[5] = Table(abs32Rvas, true);
        s[6] = Table(rel32Rvas, true);
        s[7] = Table(copyCounts);
        return s;
    }
};

// ---- Building ----

TEST(EncodedProgram, CopiesMergeIntoOneOp)
{
    // Consecutive copies of 1, 3 and 1 bytes collapse into a single OP_COPY with count 5, and all
    // five bytes go to the copy-byte table.
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    EncodedProgram merged;
    ASSERT_TRUE(merged.AppendCopy(1, bytes));
    ASSERT_TRUE(merged.AppendCopy(3, bytes + 1));
    ASSERT_TRUE(merged.AppendCopy(1, bytes + 4));
    EXPECT_EQ(Entries(merged.Ops()), std::vector<uint32_t>{OP_COPY});
    EXPECT_EQ(Entries(merged.CopyCounts()), std::vector<uint32_t>{5});
    EXPECT_EQ(merged.CopyBytes().Count(), 5u);

    // A lone one-byte copy is written as OP_COPY_BYTE and needs no count entry.
    EncodedProgram single;
    ASSERT_TRUE(single.AppendCopy(1, bytes));
    EXPECT_EQ(Entries(single.Ops()), std::vector<uint32_t>{OP_COPY_BYTE});
    EXPECT_TRUE(single.CopyCounts().Empty());

    // A zero-length copy is not dropped: it still emits OP_COPY with a count of 0, and a null
    // pointer is accepted for it.
    EncodedProgram empty;
    ASSERT_TRUE(empty.AppendCopy(0, nullptr));
    EXPECT_EQ(Entries(empty.Ops()), std::vector<uint32_t>{OP_COPY});
    EXPECT_EQ(Entries(empty.CopyCounts()), std::vector<uint32_t>{0});
}

TEST(EncodedProgram, LabelGapsTakeThePrecedingRva)
{
    EncodedProgram program;
    ASSERT_TRUE(program.SetRel32LabelRVA(0, 0x100));
    // Setting index 3 after index 0 grows the table to four entries; the unset ones hold
    // 0xFFFFFFFF until the gaps are filled.
    ASSERT_TRUE(program.SetRel32LabelRVA(3, 0x400));
    ASSERT_TRUE(program.SetAbs32LabelRVA(2, 0x300));
    // A negative index is refused.
    EXPECT_FALSE(program.SetAbs32LabelRVA(-1, 0x1));
    EXPECT_EQ(Entries(program.Rel32Rvas()), (std::vector<uint32_t>{0x100, 0xFFFFFFFF, 0xFFFFFFFF, 0x400}));
    // Each 0xFFFFFFFF takes the rva before it, so indices 1 and 2 become 0x100.
    program.FillLabelGaps();
    EXPECT_EQ(Entries(program.Rel32Rvas()), (std::vector<uint32_t>{0x100, 0x100, 0x100, 0x400}));
    // Gaps with no earlier rva, here abs32 indices 0 and 1, end up 0.
    EXPECT_EQ(Entries(program.Abs32Rvas()), (std::vector<uint32_t>{0, 0, 0x300}));
    ASSERT_TRUE(program.SetRel32LabelRVA(1, 0x7)); // below the count: overwrites
    EXPECT_EQ(Entries(program.Rel32Rvas()), (std::vector<uint32_t>{0x100, 0x7, 0x100, 0x400}));
}

// ---- Golden programs: streams and assembled bytes ----

struct GoldenCase
{
    const char *name;
    std::function<void(EncodedProgram *)> build;
    std::vector<std::string> streams; // streams 0 to 8
    // Expected assembled bytes, as hex.
    std::string output;
    // Image base the loader reports. Only its low 32 bits survive saving, so 0x140000000 reads
    // back as 0x40000000.
    uint64_t imageBaseAfterReading;
};

// Lets gtest name a failing case by its name instead of dumping its contents.
void PrintTo(const GoldenCase &c, std::ostream *os)
{
    *os << c.name;
}

// Builds an x86 PE program. Assembly starts at 0x1000, so the first rel32 field, at 0x1001, gets
// 0x1010 - 0x1005 = 0x0B. The abs32 field at 0x1007 gets 0x2000 + 0x400000. The second rel32
// field, at 0x100C, gets 0x1000 - 0x1010, which is F0 FF FF FF.
void BuildPeProgram(EncodedProgram *p)
{
    const uint8_t bytes[] = {0xE8, 0xFF, 0x25, 0xEB, 0xCC, 0xCC};
    p->SetImageBase(0x400000);
    ASSERT_TRUE(p->SetAbs32LabelRVA(0, 0x2000));
    ASSERT_TRUE(p->SetRel32LabelRVA(0, 0x1010));
    ASSERT_TRUE(p->SetRel32LabelRVA(1, 0x1000));
    p->FillLabelGaps();
    ASSERT_TRUE(p->AppendOrigin(0x1000));
    ASSERT_TRUE(p->AppendCopy(1, bytes));
    ASSERT_TRUE(p->AppendRel32(0));
    ASSERT_TRUE(p->AppendCopy(2, bytes + 1));
    ASSERT_TRUE(p->AppendAbs32(0));
    ASSERT_TRUE(p->AppendCopy(1, bytes + 3));
    ASSERT_TRUE(p->AppendRel32(1));
    // The relocation table lands here in the output; it lists the one abs32 location as page
    // 0x1000, entry 0x3007.
    ASSERT_TRUE(p->AppendPeRelocs(WIN_32_X86));
    // These two one-byte copies merge into one OP_COPY with count 2, the third 02 in the
    // copy-count stream.
    ASSERT_TRUE(p->AppendCopy(1, bytes + 4));
    ASSERT_TRUE(p->AppendCopy(1, bytes + 5));
}

// Image base above 4 GiB: only its low half is stored and added.
void BuildElfProgram(EncodedProgram *p)
{
    const uint8_t bytes[] = {1, 2, 3, 9};
    p->SetImageBase(0x140000000ull);
    ASSERT_TRUE(p->SetAbs32LabelRVA(0, 0x500));
    ASSERT_TRUE(p->SetAbs32LabelRVA(1, 0x10));
    ASSERT_TRUE(p->AppendOrigin(0x100));
    // Written at 0x100, before the relocation op, yet still listed in its table, which holds all
    // three abs32 locations: 0x100, 0x107 and 0x51.
    ASSERT_TRUE(p->AppendAbs32(1));
    ASSERT_TRUE(p->AppendElfRelocs());
    ASSERT_TRUE(p->AppendCopy(3, bytes));
    ASSERT_TRUE(p->AppendAbs32(0));
    // Moving back below earlier code puts 0x51 last in the table, out of order.
    ASSERT_TRUE(p->AppendOrigin(0x50));
    ASSERT_TRUE(p->AppendCopy(1, bytes + 3));
    ASSERT_TRUE(p->AppendAbs32(0));
}

// One branch of every ARM kind, each given as it appears in the file.
void BuildArmProgram(EncodedProgram *p)
{
    const uint8_t nop[] = {0x00, 0xBF};
    // An image base of 0x10000 makes the final abs32 to 0x9000 assemble as 0x19000.
    p->SetImageBase(0x10000);
    const uint32_t targets[] = {0x8000, 0x8002, 0x8004, 0x8008, 0x800C, 0x8010};
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(p->SetRel32LabelRVA(i, targets[i]));
    ASSERT_TRUE(p->SetAbs32LabelRVA(0, 0x9000));
    ASSERT_TRUE(p->AppendOrigin(0x8000));
    ASSERT_TRUE(p->AppendRel32Arm(0x10D0, 0)); // Thumb beq .
    ASSERT_TRUE(p->AppendRel32Arm(0x201C, 1)); // Thumb b .
    ASSERT_TRUE(p->AppendRel32Arm(0x30EA, 2)); // ARM b .
    ASSERT_TRUE(p->AppendRel32Arm(0x44F7, 3)); // Thumb-2 bl .
    ASSERT_TRUE(p->AppendRel32Arm(0x5000, 4)); // Thumb-2 beq.w .
    ASSERT_TRUE(p->AppendCopy(2, nop));
    ASSERT_TRUE(p->AppendRel32Arm(0x42F6, 5)); // Thumb-2 blx at a half-aligned address
    // The seven branches and the nop take 22 bytes from 0x8000, so the table lists the abs32 field
    // at 0x8016, with entry type 0x17.
    ASSERT_TRUE(p->AppendElfArmRelocs());
    ASSERT_TRUE(p->AppendAbs32(0));
}

// Each case gives the exact streams the saver must write and the bytes assembly must produce. In
// Empty every table is an empty varint count, with image base 0 ahead of the empty origins count
// in stream 0. In ElfX86HighImageBase, stream 0 starts with 80 80 80 80 04, the varint of
// 0x40000000. Each abs32 adds that value to its rva, so rva 0x10 assembles as 10 00 00 40.
const GoldenCase kGoldenCases[] = {
    {"Empty", [](EncodedProgram *) {}, {"00 00", "00", "00", "00", "00", "00", "00", "00", ""}, "", 0},
    {"Pe32",
     BuildPeProgram,
     {"80 80 80 02 01 80 20", "09 00 02 03 01 04 02 03 05 01", "06 E8 FF 25 EB CC CC", "01 00", "02 00 01",
      "01 80 40", "02 90 20 F0 FF FF FF 0F", "02 02 02", ""},
     "E8 0B 00 00 00 FF 25 00 20 40 00 EB F0 FF FF FF"
     " 00 10 00 00 0C 00 00 00 07 30 00 00"
     " CC CC",
     0x400000},
    {"ElfX86HighImageBase",
     BuildElfProgram,
     {"80 80 80 80 04 02 80 02 50", "08 00 04 06 01 04 00 02 04", "04 01 02 03 09", "03 01 00 00", "00",
      "02 80 0A 90 F6 FF FF 0F", "00", "01 03", ""},
     "10 00 00 40"
     " 00 01 00 00 08 00 00 00 07 01 00 00 08 00 00 00 51 00 00 00 08 00 00 00"
     " 01 02 03 00 05 00 40 09 00 05 00 40",
     0x40000000},
    {"ElfArmEveryBranchKind",
     BuildArmProgram,
     {"80 80 04 01 80 80 02", "0A 00 D0 21 9C 40 EA 61 F7 89 01 80 A0 01 01 F6 85 01 07 04", "02 00 BF", "01 00",
      "06 00 01 02 03 04 05", "01 80 A0 02", "06 80 80 02 02 02 04 04 04", "01 02", ""},
     "FE D0 FE E7 FE FF FF EA FF F7 FE FF 3F F4 FE AF 00 BF FF F7 FE EF"
     " 16 80 00 00 17 00 00 00"
     " 00 90 01 00",
     0x10000},
};

class GoldenProgram : public ::testing::TestWithParam<GoldenCase>
{
};

// Checks each case four ways: the saved streams; the image base after loading; a re-save of the
// loaded program that matches the first save byte for byte; and assembly of both the loaded and
// the directly built program.
TEST_P(GoldenProgram, SerializesReadsBackAndAssembles)
{
    const GoldenCase &c = GetParam();
    EncodedProgram built;
    c.build(&built);

    const std::vector<Bytes> streams = StreamsOf(built);
    ASSERT_EQ(streams.size(), 10u);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(streams[i], Hex(c.streams[i])) << "stream " << i;
    // Ten streams are written here, and the tenth is empty.
    EXPECT_TRUE(streams[9].empty());

    StreamSet set(streams);
    EncodedPtr loaded;
    ASSERT_EQ(set.Load(&loaded), PATCH_OK);
    EXPECT_EQ(loaded->ImageBase(), c.imageBaseAfterReading);
    EXPECT_EQ(StreamsOf(*loaded), streams);

    ByteSink sink;
    ASSERT_EQ(AssembleEncodedProgram(loaded.get(), &sink), PATCH_OK);
    EXPECT_EQ(sinkBytes(sink), Hex(c.output));

    // AssembleInto on the built program must agree with AssembleEncodedProgram on the loaded copy.
    ByteSink direct;
    ASSERT_TRUE(built.AssembleInto(&direct));
    EXPECT_EQ(sinkBytes(direct), Hex(c.output));
}

INSTANTIATE_TEST_SUITE_P(EncodedProgram, GoldenProgram, ::testing::ValuesIn(kGoldenCases),
                         [](const ::testing::TestParamInfo<GoldenCase> &info) { return info.param.name; });

TEST(EncodedProgram, AssemblyAppendsToTheSinkAndRecordsAbsoluteLocations)
{
    EncodedProgram program;
    BuildElfProgram(&program);
    ByteSink sink;
    // Pre-filled bytes show that assembly appends instead of clearing the sink.
    ASSERT_TRUE(sink.Write("ab", 2));
    ASSERT_EQ(AssembleEncodedProgram(&program, &sink), PATCH_OK);
    // 4 bytes for the first abs32, a 24-byte table of three 8-byte ELF entries, then 3 copied
    // bytes, 4 of abs32, 1 copied byte and 4 of abs32.
    EXPECT_EQ(sink.Size(), 2u + 4 + 24 + 12);
    // Recorded locations are rvas starting at 0x100, not offsets in a sink that began with two
    // bytes.
    EXPECT_EQ(sink.Data()[0], 'a');
    // Written order, not sorted: the tables are sorted for writing only up
    // to the last entry, which stays last.
    EXPECT_EQ(Entries(program.Abs32Relocs()), (std::vector<uint32_t>{0x100, 0x107, 0x51}));
}

// ---- Assembly rules and failures ----

struct AssemblyCase
{
    const char *name;
    Tables tables;
    bool ok;
    std::string output;
};

void PrintTo(const AssemblyCase &c, std::ostream *os)
{
    *os << c.name;
}

// The loader accepts every one of these programs; only assembly checks that the ops and tables
// agree. Rel32 writes the target minus the address after its 4-byte field: from 0x1000 to 0x1010
// that is 0x0C, and with no origin the address starts at 0, giving -4. Every table but the origins
// must be used up exactly: a leftover copy count, byte or index fails, but a spare origin does
// not. Two relocation ops of one family fail, while one PE and one ELF op work together.
const AssemblyCase kAssemblyCases[] = {
    {"Rel32Displacement", {{OP_ORIGIN, OP_REL32}, {0x1000}, {}, {}, {0}, {}, {0x1010}, {}}, true, "0C 00 00 00"},
    {"Rel32Backwards", {{OP_REL32}, {}, {}, {}, {0}, {}, {0}, {}}, true, "FC FF FF FF"},
    {"Abs32AddsImageBase", {{OP_ORIGIN, OP_ABS32}, {0x1000}, {}, {}, {}, {0}, {}, {0x2000}, 0x400000}, true,
     "00 20 40 00"},
    {"ZeroByteCopy", {{OP_COPY}, {}, {0}, {}, {}, {}, {}, {}}, true, ""},
    {"UnusedOriginIsFine", {{OP_ORIGIN}, {5, 6}, {}, {}, {}, {}, {}, {}}, true, ""},
    {"ArmOpTakesItsLow16Bits", {{0x110D0}, {}, {}, {}, {0}, {}, {0}, {}}, true, "FE D0"},
    // With both kinds of table, the ELF entries end the output.
    {"PeAndElfTables",
     {{OP_ORIGIN, OP_ABS32, OP_PE_RELOCS, OP_COPY_BYTE, OP_ELF_RELOCS, OP_COPY_BYTE}, {0x1000}, {}, {0xAA, 0xBB}, {},
      {0}, {}, {0x10}},
     true,
     "10 00 00 00 00 10 00 00 0C 00 00 00 00 30 00 00 AA BB 00 10 00 00 08 00 00 00"},
    {"CopyCountBeyondBytes", {{OP_COPY}, {}, {2}, {0x41}, {}, {}, {}, {}}, false, ""},
    {"CopyByteMissing", {{OP_COPY_BYTE}, {}, {}, {}, {}, {}, {}, {}}, false, ""},
    {"CopyCountMissing", {{OP_COPY}, {}, {}, {}, {}, {}, {}, {}}, false, ""},
    {"OriginMissing", {{OP_ORIGIN}, {}, {}, {}, {}, {}, {}, {}}, false, ""},
    {"Rel32IndexMissing", {{OP_REL32}, {}, {}, {}, {}, {}, {5}, {}}, false, ""},
    {"Rel32IndexOutOfRange", {{OP_REL32}, {}, {}, {}, {1}, {}, {5}, {}}, false, ""},
    {"Abs32IndexMissing", {{OP_ABS32}, {}, {}, {}, {}, {}, {}, {5}}, false, ""},
    {"Abs32IndexOutOfRange", {{OP_ABS32}, {}, {}, {}, {}, {1}, {}, {5}}, false, ""},
    {"ArmIndexMissing", {{0x10D0}, {}, {}, {}, {}, {}, {0}, {}}, false, ""},
    {"ArmIndexOutOfRange", {{0x30EA}, {}, {}, {}, {3}, {}, {0}, {}}, false, ""},
    {"UnusedCopyCount", {{}, {}, {1}, {}, {}, {}, {}, {}}, false, ""},
    {"UnusedCopyByte", {{}, {}, {}, {0x41}, {}, {}, {}, {}}, false, ""},
    {"UnusedRel32Index", {{}, {}, {}, {}, {0}, {}, {7}, {}}, false, ""},
    {"UnusedAbs32Index", {{}, {}, {}, {}, {}, {0}, {}, {7}}, false, ""},
    {"TwoPeRelocs", {{OP_PE_RELOCS, OP_PE_RELOCS}, {}, {}, {}, {}, {}, {}, {}}, false, ""},
    {"PeAndPe64Relocs", {{OP_PE_RELOCS, OP_PE64_RELOCS}, {}, {}, {}, {}, {}, {}, {}}, false, ""},
    {"TwoElfRelocs", {{OP_ELF_RELOCS, OP_ELF_RELOCS}, {}, {}, {}, {}, {}, {}, {}}, false, ""},
    {"ElfAndElfArmRelocs", {{OP_ELF_ARM_RELOCS, OP_ELF_RELOCS}, {}, {}, {}, {}, {}, {}, {}}, false, ""},
    {"UnknownOp9", {{9}, {}, {}, {}, {}, {}, {}, {}}, false, ""},
    {"UnknownOp0xFFF", {{0xFFF}, {}, {}, {}, {}, {}, {}, {}}, false, ""},
    {"UnknownOp0x6000", {{0x6000}, {}, {}, {}, {0}, {}, {0}, {}}, false, ""},
    {"UnknownOp0xF000", {{0xF000}, {}, {}, {}, {0}, {}, {0}, {}}, false, ""},
    {"UnknownOpHighHalfOnly", {{0x10000}, {}, {}, {}, {}, {}, {}, {}}, false, ""},
};

class Assembly : public ::testing::TestWithParam<AssemblyCase>
{
};

TEST_P(Assembly, FollowsTheOps)
{
    const AssemblyCase &c = GetParam();
    StreamSet set(c.tables.Streams());
    EncodedPtr program;
    // Loading must succeed for every case; the expected failures come from assembly.
    ASSERT_EQ(set.Load(&program), PATCH_OK);
    ByteSink sink;
    const PatchStatus status = AssembleEncodedProgram(program.get(), &sink);
    // A failed assembly is checked for its status only; whatever reached the sink is not examined.
    if (!c.ok) {
        EXPECT_EQ(status, PATCH_ASSEMBLY_FAILED);
        return;
    }
    ASSERT_EQ(status, PATCH_OK);
    EXPECT_EQ(sinkBytes(sink), Hex(c.output));
}

INSTANTIATE_TEST_SUITE_P(EncodedProgram, Assembly, ::testing::ValuesIn(kAssemblyCases),
                         [](const ::testing::TestParamInfo<AssemblyCase> &info) { return info.param.name; });

// ---- Regenerated relocation tables ----

struct RelocationCase
{
    const char *name;
    // Relocation op placed first in the program.
    uint32_t op;
    std::vector<uint32_t> recorded; // locations in the order assembly writes them
    // Expected table bytes as hex, before the zero bytes of the abs32 fields.
    std::string table;
};

void PrintTo(const RelocationCase &c, std::ostream *os)
{
    *os << c.name;
}

// PE tables are blocks made of a page rva, a block size, and two-byte entries holding the type and
// the page offset. Each block is padded with a zero entry to a multiple of four: three entries
// give 8 + 6 bytes, padded to 0x10, while two give 0x0C. All locations but the last are sorted and
// the last stays last, so {0x3000, 0x2000, 0x1000} yields pages 0x2000, 0x3000, 0x1000. PE64
// entries carry type 0xA instead of 3. ELF entries are 8 bytes: the location, then type 8 for x86
// or 0x17 for ARM.
const RelocationCase kRelocationCases[] = {
    {"PeOneBlockPadded", OP_PE_RELOCS, {0x1004, 0x1008, 0x1010}, "00 10 00 00 10 00 00 00 04 30 08 30 10 30 00 00"},
    {"PeEvenBlockUnpadded", OP_PE_RELOCS, {0x1000, 0x1FFC}, "00 10 00 00 0C 00 00 00 00 30 FC 3F"},
    {"PeLastLocationStaysLast", OP_PE_RELOCS, {0x2000, 0x3000, 0x1000},
     "00 20 00 00 0C 00 00 00 00 30 00 00 00 30 00 00 0C 00 00 00 00 30 00 00 00 10 00 00 0C 00 00 00 00 30 00 00"},
    {"PeAllButLastSorted", OP_PE_RELOCS, {0x3000, 0x2000, 0x1000},
     "00 20 00 00 0C 00 00 00 00 30 00 00 00 30 00 00 0C 00 00 00 00 30 00 00 00 10 00 00 0C 00 00 00 00 30 00 00"},
    {"PeTwoNeverReordered", OP_PE_RELOCS, {0x3000, 0x1000},
     "00 30 00 00 0C 00 00 00 00 30 00 00 00 10 00 00 0C 00 00 00 00 30 00 00"},
    {"PeSortWithinAPage", OP_PE_RELOCS, {0x1010, 0x1004, 0x1008, 0x1000},
     "00 10 00 00 10 00 00 00 04 30 08 30 10 30 00 30"},
    {"Pe64EntryType", OP_PE64_RELOCS, {0x1008, 0x2010},
     "00 10 00 00 0C 00 00 00 08 A0 00 00 00 20 00 00 0C 00 00 00 10 A0 00 00"},
    {"PeNoLocations", OP_PE_RELOCS, {}, ""},
    {"ElfX86", OP_ELF_RELOCS, {0x100, 0x107, 0x51},
     "00 01 00 00 08 00 00 00 07 01 00 00 08 00 00 00 51 00 00 00 08 00 00 00"},
    {"ElfArm", OP_ELF_ARM_RELOCS, {0x8008, 0x8004, 0x8000},
     "04 80 00 00 17 00 00 00 08 80 00 00 17 00 00 00 00 80 00 00 17 00 00 00"},
    {"ElfNoLocations", OP_ELF_RELOCS, {}, ""},
};

// A program whose relocation op comes first, followed by one absolute
// reference (value 0) at each location.
Tables RelocationProgram(uint32_t op, const std::vector<uint32_t> &locations)
{
    // Each location gets its own origin, so the abs32 fields land exactly at the listed rvas, in
    // that order.
    Tables t;
    t.ops.push_back(op);
    for (uint32_t location : locations) {
        t.ops.push_back(OP_ORIGIN);
        t.ops.push_back(OP_ABS32);
        t.origins.push_back(location);
        t.abs32Ix.push_back(0);
    }
    // Every reference uses index 0 with rva 0 and image base 0, so each abs32 field assembles to
    // four zero bytes.
    t.abs32Rvas = {0};
    return t;
}

class Relocations : public ::testing::TestWithParam<RelocationCase>
{
};

TEST_P(Relocations, TableStandsInPlaceOfItsOp)
{
    const RelocationCase &c = GetParam();
    StreamSet set(RelocationProgram(c.op, c.recorded).Streams());
    EncodedPtr program;
    ASSERT_EQ(set.Load(&program), PATCH_OK);
    ByteSink sink;
    ASSERT_EQ(AssembleEncodedProgram(program.get(), &sink), PATCH_OK);
    Bytes expected = Hex(c.table);
    // The table comes first because its op does, followed by four zero bytes per location.
    expected.resize(expected.size() + 4 * c.recorded.size(), 0);
    EXPECT_EQ(sinkBytes(sink), expected);
}

INSTANTIATE_TEST_SUITE_P(EncodedProgram, Relocations, ::testing::ValuesIn(kRelocationCases),
                         [](const ::testing::TestParamInfo<RelocationCase> &info) { return info.param.name; });

TEST(EncodedProgram, FullPeBlockContinuesInAFurtherBlockForTheSamePage)
{
    // Origins that revisit one page five times place 5120 locations in it.
    std::vector<uint32_t> locations;
    // 1024 word-aligned offsets per pass over page 0x7000.
    for (int pass = 0; pass < 5; ++pass)
        for (uint32_t offset = 0; offset < 0x1000; offset += 4)
            locations.push_back(0x7000 + offset);
    StreamSet set(RelocationProgram(OP_PE_RELOCS, locations).Streams());
    EncodedPtr program;
    ASSERT_EQ(set.Load(&program), PATCH_OK);
    ByteSink sink;
    ASSERT_EQ(AssembleEncodedProgram(program.get(), &sink), PATCH_OK);
    const Bytes out = sinkBytes(sink);
    // The first block closes at 4096 entries, 8 + 8192 bytes with no padding. The remaining 1024
    // go into a second block for the same page, followed by the 5120 zero abs32 fields.
    ASSERT_EQ(out.size(), (8 + 2 * 4096) + (8 + 2 * 1024) + 4 * locations.size());
    // Reads a little-endian 32-bit value from the output.
    auto u32 = [&](size_t at) { return uint32_t(out[at]) | out[at + 1] << 8 | out[at + 2] << 16 | uint32_t(out[at + 3]) << 24; };
    EXPECT_EQ(u32(0), 0x7000u);
    EXPECT_EQ(u32(4), 8u + 2 * 4096);
    EXPECT_EQ(u32(8 + 2 * 4096), 0x7000u);
    EXPECT_EQ(u32(8 + 2 * 4096 + 4), 8u + 2 * 1024);
}

// ---- Reading ----

std::vector<Bytes> PeStreams()
{
    // Saved streams of the Pe32 golden program, the valid base for the reading tests.
    EncodedProgram program;
    BuildPeProgram(&program);
    return StreamsOf(program);
}

TEST(EncodedProgram, EveryStreamMustBeConsumed)
{
    for (int i = 0; i < 9; ++i) {
        std::vector<Bytes> streams = PeStreams();
        // One extra trailing byte in any of streams 0 to 8 makes the load fail.
        streams[i].push_back(0);
        StreamSet set(streams);
        EncodedPtr program;
        EXPECT_EQ(set.Load(&program), PATCH_PROGRAM_READ_ERROR) << "stream " << i;
    }
    std::vector<Bytes> streams = PeStreams();
    // Stream 9 can hold anything; the loader does not read it.
    streams[9] = Hex("01 02 03");
    StreamSet set(streams);
    EncodedPtr program;
    EXPECT_EQ(set.Load(&program), PATCH_OK) << "stream 9 is not examined";
}

TEST(EncodedProgram, TruncatedStreamsFail)
{
    const std::vector<Bytes> complete = PeStreams();
    // Every shorter length of each of streams 0 to 7 must fail; stream 8 is empty in this program,
    // so it has no shorter form.
    for (int i = 0; i < 8; ++i) {
        for (size_t keep = 0; keep < complete[i].size(); ++keep) {
            std::vector<Bytes> streams = complete;
            streams[i].resize(keep);
            StreamSet set(streams);
            EncodedPtr program;
            EXPECT_EQ(set.Load(&program), PATCH_PROGRAM_READ_ERROR) << "stream " << i << " cut to " << keep;
        }
    }
}

TEST(EncodedProgram, FewerThanNineStreamsFail)
{
    std::vector<Bytes> streams = PeStreams();
    // Dropping the ninth stream makes the load fail even though that stream is empty.
    streams.resize(8);
    StreamSet set(streams);
    EncodedPtr program;
    EXPECT_EQ(set.Load(&program), PATCH_PROGRAM_READ_ERROR);

    EncodedProgram empty;
    ByteSinkSet sinks;
    sinks.SetCount(8);
    // Saving also needs the full set: a set of eight sinks gives PATCH_STREAM_ERROR.
    EXPECT_EQ(SaveEncodedProgram(&empty, &sinks), PATCH_STREAM_ERROR);
}

struct HugeCountCase
{
    const char *name;
    // Index of the stream to replace, in the layout Tables writes.
    int stream;
    std::string bytes;
};

void PrintTo(const HugeCountCase &c, std::ostream *os)
{
    *os << c.name;
}

class HugeCount : public ::testing::TestWithParam<HugeCountCase>
{
};

// A stored count far beyond the stream's bytes is refused before any
// storage is reserved for it.
TEST_P(HugeCount, IsRefusedWithoutReserving)
{
    // Every other stream is a valid empty table, so only the replaced one can cause the failure.
    std::vector<Bytes> streams = Tables().Streams();
    streams[GetParam().stream] = Hex(GetParam().bytes);
    StreamSet set(streams);
    FailTableAllocationsForTesting(0);
    EncodedPtr program;
    EXPECT_EQ(set.Load(&program), PATCH_PROGRAM_READ_ERROR);
}

// Each stream declares far more entries or bytes than follow it. FF FF FF FF 0F is a count of
// 0xFFFFFFFF, and FF FF FF FF 03 is 0x3FFFFFFF. The origins case puts a count of 0x3FFFFFFE after
// an image base of 0. OneEntryShort declares three rel32 indices but holds only two.
INSTANTIATE_TEST_SUITE_P(EncodedProgram, HugeCount,
                         ::testing::Values(HugeCountCase{"Ops", 1, "FF FF FF FF 0F 00 00"},
                                           HugeCountCase{"OpsAtTheEntryLimit", 1, "FF FF FF FF 03 00"},
                                           HugeCountCase{"Origins", 0, "00 FE FF FF FF 03 00"},
                                           HugeCountCase{"DeltaTable", 5, "FF FF FF FF 0F 01"},
                                           HugeCountCase{"CopyBytes", 2, "FF FF FF FF 0F 41 42"},
                                           HugeCountCase{"OneEntryShort", 4, "03 01 02"}),
                         [](const ::testing::TestParamInfo<HugeCountCase> &info) { return info.param.name; });

TEST(EncodedProgram, DeltaTablesWrapAround)
{
    Tables t;
    // The stored deltas are 0xFFFFFFF0, then 0x20 because 0x10 - 0xFFFFFFF0 wraps, then
    // 0xFFFFFFF8; the reader's sums must wrap the same way to give back these rvas.
    t.rel32Rvas = {0xFFFFFFF0, 0x10, 0x8};
    StreamSet set(t.Streams());
    EncodedPtr program;
    ASSERT_EQ(set.Load(&program), PATCH_OK);
    EXPECT_EQ(Entries(program->Rel32Rvas()), t.rel32Rvas);
}

TEST(EncodedProgram, ReadFailsWhenStorageCannotBeHad)
{
    StreamSet set(PeStreams());
    FailTableAllocationsForTesting(1);
    EncodedPtr program;
    EXPECT_EQ(set.Load(&program), PATCH_PROGRAM_READ_ERROR);
    // Set back to 0 before the test ends, so later tests do not run with the value 1.
    FailTableAllocationsForTesting(0);
}

TEST(EncodedProgram, RandomAndMutatedStreamSetsFailCleanly)
{
    // A fixed seed keeps the 3000 rounds the same on every run.
    std::mt19937 random(20240101);
    const std::vector<Bytes> valid = PeStreams();
    int loaded = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<Bytes> streams = valid;
        // Odd rounds replace streams 0 to 8 with up to 11 random bytes each; even rounds change
        // one to three bytes of the valid streams 0 to 7.
        if (round % 2) {
            for (int i = 0; i < 9; ++i)
                streams[i] = vntest::randomBytes(random() % 12, random(), round % 4 == 1 ? 3 : 256);
        } else {
            for (int flips = 1 + random() % 3; flips > 0; --flips) {
                Bytes &s = streams[random() % 8];
                // A new byte may equal the old one, so a round can reach the loader unchanged.
                if (!s.empty())
                    s[random() % s.size()] = static_cast<uint8_t>(random());
            }
        }
        StreamSet set(streams);
        EncodedPtr program;
        if (set.Load(&program) != PATCH_OK)
            continue;
        ++loaded;
        ByteSink sink;
        const PatchStatus status = AssembleEncodedProgram(program.get(), &sink);
        // Whatever loads must either assemble or fail with the assembly status, never with any
        // other result.
        EXPECT_TRUE(status == PATCH_OK || status == PATCH_ASSEMBLY_FAILED);
    }
    // Guards against every round being rejected at load, which would leave assembly untested.
    EXPECT_GT(loaded, 0);
}

// ---- The whole road: program model to bytes and back ----

Bytes RoundTrip(DisassembledProgram *program)
{
    // Runs the disassembled program through vntest::reassembleProgram and returns the bytes it
    // writes.
    Bytes out;
    EXPECT_EQ(vntest::reassembleProgram(program, &out), PATCH_OK);
    return out;
}

TEST(EncodedProgram, Pe32ProgramGoesAllTheWay)
{
    const uint8_t tail[] = {0xC3, 0x90, 0x90};
    DisassembledProgram program(WIN_32_X86);
    program.SetImageBase(0x400000);
    ASSERT_TRUE(program.PutOrigin(0x1000));
    ASSERT_TRUE(program.PutByte(0x55));
    ASSERT_TRUE(program.PutByte(0xE8));
    // The rel32 field sits at 0x1002, so it assembles to 0x1020 - 0x1006 = 0x1A.
    ASSERT_TRUE(program.PutRel32(program.Rel32LabelAt(0x1020)));
    ASSERT_TRUE(program.PutByte(0xA1));
    // Abs32 to 0x3000 plus the 0x400000 image base gives 00 30 40 00.
    ASSERT_TRUE(program.PutAbs32(program.Abs32LabelAt(0x3000)));
    ASSERT_TRUE(program.PutBytes(tail, 3));
    // The relocation table is written at this second origin, but its page is 0x1000, where the
    // abs32 field at 0x1007 lies.
    ASSERT_TRUE(program.PutOrigin(0x2000));
    ASSERT_TRUE(program.PutPeRelocs());
    ASSERT_TRUE(program.PutByte(0xCC));
    program.NumberLabels();

    EXPECT_EQ(RoundTrip(&program), Hex("55 E8 1A 00 00 00 A1 00 30 40 00 C3 90 90"
                                       " 00 10 00 00 0C 00 00 00 07 30 00 00"
                                       " CC"));
}

TEST(EncodedProgram, TrimmedArmProgramGoesAllTheWay)
{
    // Thumb code at 0x8000: a beq to itself (its label used once, so it is
    // trimmed back to bytes), six b instructions to 0x8010, nop, bx lr; then
    // the relocation section with one absolute reference.
    const Bytes code = Hex("FE D0 05 E0 04 E0 03 E0 02 E0 01 E0 00 E0 00 BF 70 47");
    DisassembledProgram program(ELF_32_ARM);
    ASSERT_TRUE(program.PutOrigin(0x8000));
    // Seven two-byte Thumb branches: the conditional one at 0x8000 and six unconditional ones at
    // 0x8002 to 0x800C.
    for (uint32_t at = 0; at < 14; at += 2) {
        const uint32_t kind = at == 0 ? ARM_BRANCH_THUMB_COND : ARM_BRANCH_THUMB;
        const uint32_t halfword = code[at] | code[at + 1] << 8;
        uint16_t op;
        uint32_t target;
        // The target comes back relative to the branch's address, so the label goes at 0x8000 + at
        // + target: 0x8000 for the beq and 0x8010 for each b.
        ASSERT_TRUE(CompressArmBranch(kind, halfword, 0x8000 + at, &op, &target));
        ASSERT_TRUE(program.PutRel32Arm(op, program.Rel32LabelAt(0x8000 + at + target), code.data() + at, 2));
    }
    ASSERT_TRUE(program.PutBytes(code.data() + 14, 4));
    ASSERT_TRUE(program.PutElfArmRelocs());
    ASSERT_TRUE(program.PutAbs32(program.Abs32LabelAt(0x8000)));
    program.NumberLabels();
    // Before the round trip there are two rel32 labels, at 0x8000 and 0x8010.
    ASSERT_EQ(program.Rel32Labels().size(), 2u);

    // The code takes 18 bytes, so the abs32 field and its table entry fall at 0x8012; with no
    // image base set, the field holds 0x8000.
    EXPECT_EQ(RoundTrip(&program), Hex("FE D0 05 E0 04 E0 03 E0 02 E0 01 E0 00 E0 00 BF 70 47"
                                       " 12 80 00 00 17 00 00 00"
                                       " 00 80 00 00"));
    // The round trip changes the program: the label used once is gone, and the beq, instruction 1
    // after the origin, is plain bytes again.
    EXPECT_EQ(program.Rel32Labels().size(), 1u);
    EXPECT_EQ(program.Instructions()[1]->Op(), INSN_BYTES);
}

TEST(EncodedProgram, SummaryListsTheTableSizes)
{
    EncodedProgram program;
    BuildPeProgram(&program);
    vntest::LogCapture log;
    program.LogSummary();
    // Sizes for the Pe32 program: nine ops, two copy counts (the 2-byte copy and the two merged
    // single bytes), six copied bytes, and the image base 0x400000 printed in decimal.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"EncodedProgram Summary\n  image base  4194304\n  abs32 rvas  1"
                                                       "\n  rel32 rvas  2\n  ops         9\n  origins     1"
                                                       "\n  copy_counts 2\n  copy_bytes  6\n  abs32_ix    1"
                                                       "\n  rel32_ix    2"});
}

} // namespace

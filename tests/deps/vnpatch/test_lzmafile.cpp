/*
 * Checks the LZMA container that DecompressLzmaFile reads and CompressLzmaFile writes. A container
 * is three varints (magic, checksum of the restored file, directive), followed by one LZMA2 block.
 * Under kLzmaFileStored the block holds the file itself. Under kLzmaFilePreprocessed it holds a
 * stream set: encoded programs, then a diff. Each read case writes an input file and restores it
 * under a size limit. It then expects either kText, or the case's last logged message with no
 * output file left behind. Writer tests round-trip real fixtures and a hand-built Mach-O universal
 * file, then read the directive and stream count back from the packed bytes.
 */
#include "binarydiff.h"
#include "checksum.h"
#include "encodedprogram.h"
#include "logcapture.h"
#include "lzmafile.h"
#include "lzmaio.h"
#include "patchgenerator.h"
#include "streams.h"
#include "tempdir.h"
#include "testbytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

using namespace vnpatch;
using vntest::Bytes;
using vntest::varint;
using vntest::concat;
using vntest::fixture;

namespace {

// The block is written as the library writes it, so cases can wrap any bytes as a container body.
// A compression failure only fails the test, and the sink's contents are still returned.
Bytes lzma2Block(const Bytes &content)
{
    ByteSink sink;
    EXPECT_TRUE(CompressBufferLzma2(content.data(), content.size(), &sink));
    return Bytes(sink.Data(), sink.Data() + sink.Size());
}

uint32_t checksumOf(const Bytes &b)
{
    // EmptyFileIsRestoredAndCreated pins the checksum of an empty buffer at 0xFFFFFFFF.
    return ComputeChecksum(b.data(), b.size());
}

Bytes container(uint32_t checksum, uint32_t directive, const Bytes &body)
{
    // The checksum is written as given, not computed here, so cases can pass a wrong one on
    // purpose. For directive 2 it is still the checksum of the restored kText, not of the stream
    // set.
    return concat({varint(kLzmaFileMagic), varint(checksum), varint(directive), lzma2Block(body)});
}

// A program without instructions: it loads and assembles to no bytes, so a
// directive-2 container around it is all diff.
Bytes emptyProgramSet()
{
    EncodedProgram program;
    ByteSinkSet streams;
    EXPECT_EQ(SaveEncodedProgram(&program, &streams), PATCH_OK);
    ByteSink out;
    // All streams of the program are flattened into one buffer, which becomes the first stream of
    // a directive-2 body.
    EXPECT_TRUE(streams.Serialize(&out));
    return Bytes(out.Data(), out.Data() + out.Size());
}

// 63 bytes long, which is the 63 in the "over limit 63" cause below. The repeated word lets LZMA2
// pack it smaller than it unpacks.
const Bytes kText = vntest::bytesOf("the restored file, with some repetition, repetition, repetition");

// The directive field of a container (magic, checksum and directive are
// the first three varints).
uint32_t directiveOf(const Bytes &file)
{
    // Only the three header varints are read; the body is never decompressed, so this works on any
    // container that has a complete header.
    ByteSource source(file.data(), file.size());
    uint32_t magic = 0, checksum = 0, directive = 0;
    EXPECT_TRUE(source.ReadVarUInt32(&magic) && source.ReadVarUInt32(&checksum) &&
                source.ReadVarUInt32(&directive));
    return directive;
}

// Streams in the dis_and_diff set of a directive-2 container.
uint32_t disAndDiffCount(const Bytes &file)
{
    ByteSource source(file.data(), file.size());
    uint32_t v;
    // Magic, checksum and directive are skipped unchecked; the LZMA2 block follows them.
    source.ReadVarUInt32(&v);
    source.ReadVarUInt32(&v);
    source.ReadVarUInt32(&v);
    ByteSink body;
    // A zero result stands for both "no readable block" and "no stream set", so a count of 0 never
    // proves an empty set.
    if (!source.ReadLzma2Block(&body))
        return 0;
    ByteSourceSet set;
    // The count includes the trailing diff stream: two detected programs give 3.
    return set.Init(body.Data(), body.Size()) ? set.Count() : 0;
}

// A block header that declares `declared` bytes in front of a real stream
// of fewer.
Bytes blockDeclaring(uint32_t declared, const Bytes &content)
{
    // The size varint is read out of a real block and replaced by `declared`. The property byte
    // and the packed data are kept, so only the declared unpack size is false. For example,
    // 0xFFFFFFFF is declared in front of kText's 63 bytes.
    const Bytes real = lzma2Block(content);
    ByteSource source(real.data(), real.size());
    uint8_t property = 0;
    uint32_t size = 0;
    EXPECT_TRUE(source.Read(&property, 1) && source.ReadVarUInt32(&size));
    return concat({Bytes{property}, varint(declared), Bytes(source.Current(), source.End())});
}

// A method-2 diff (one LZMA2 block holding the three streams) whose block
// holds `inner` bytes, for a new file of `newSize` bytes.
Bytes lzmaBodyDiff(uint32_t newSize, const Bytes &inner)
{
    // With `inner` as 100000 zero bytes the block stays small but unpacks past a 4096 limit, which
    // is what Directive2DiffStreamsOverTheLimit relies on.
    return concat({Bytes{kDiffMethodLzma2Body}, varint(newSize), lzma2Block(inner)});
}

Bytes directive2Body()
{
    // Restoring this assembles the empty program to no bytes and applies a diff from nothing to
    // kText, so the output is kText.
    return vntest::serializeStreamSet({emptyProgramSet(), vntest::makeDiff({}, kText)});
}
// Used as an exact limit: 63 passes, and 62 makes the 63-byte body fail.
const uint32_t kTextSize = static_cast<uint32_t>(kText.size());

struct ReadCase {
    const char *name;
    // When null, no input file is written, so the reader faces a missing path.
    std::function<Bytes()> file; // null: no file at all
    const char *message;         // empty: restores kText
    // Passed as the third argument of DecompressLzmaFile; UINT32_MAX leaves the size unbounded in
    // practice.
    uint32_t limit = UINT32_MAX;
    const char *cause = "";      // logged before the message
};

// gtest prints a failing parameter through this overload, so the case name is printed instead of
// the struct's raw bytes.
void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name;
}

class LzmaFileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(LzmaFileRead, RestoresOrFailsWithItsMessageLeavingNoFile)
{
    const ReadCase &c = GetParam();
    vntest::TempDir dir;
    // Without a file the input path does not exist, which NoFile expects to fail with the same
    // message as an empty file.
    if (c.file) {
        ASSERT_TRUE(vntest::writeFile(dir.file("in"), c.file()));
    }
    // Capture starts after the input is written, so only messages from the restore are seen.
    vntest::LogCapture log;

    const bool ok = DecompressLzmaFile(dir.file("in"), dir.file("out"), c.limit);
    // An empty message selects the success branch.
    if (*c.message == '\0') {
        // On failure, the last logged message is printed as the reason.
        ASSERT_TRUE(ok) << log.last();
        EXPECT_EQ(vntest::readFile(dir.file("out")), kText);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.last(), c.message);
        EXPECT_TRUE(log.contains(c.cause));
        // A failed restore must not leave a partial or empty output file behind, whichever step
        // failed.
        EXPECT_FALSE(vntest::fileExists(dir.file("out")));
    }
}

const ReadCase kReadCases[] = {
    {"Directive1", [] { return container(checksumOf(kText), kLzmaFileStored, kText); }, ""},
    {"Directive2AroundAnEmptyProgram",
     [] {
         return container(checksumOf(kText), kLzmaFilePreprocessed,
                          vntest::serializeStreamSet({emptyProgramSet(), vntest::makeDiff({}, kText)}));
     },
     ""},
    {"BytesAfterTheBodyAreIgnored",
     [] { return concat({container(checksumOf(kText), kLzmaFileStored, kText), {1, 2, 3}}); }, ""},
    {"NoFile", nullptr, "could not open lzma file"},
    {"EmptyFile", [] { return Bytes(); }, "could not open lzma file"},
    {"CutMagic", [] { return Bytes{0xE9, 0xAE}; }, "could not read lzma header"},
    {"DirectiveMissing", [] { return concat({varint(kLzmaFileMagic), varint(checksumOf(kText))}); },
     "could not read lzma header"},
    {"MagicOne", [] { return concat({varint(1), varint(0), varint(1)}); }, "not lzma file"},
    {"DirectiveThree", [] { return container(checksumOf(kText), 3, kText); }, "Unknown preprocessing dirrective"},
    {"DirectiveZero", [] { return container(checksumOf(kText), 0, kText); }, "Unknown preprocessing dirrective"},
    {"BodyNotLzma2",
     [] { return concat({varint(kLzmaFileMagic), varint(checksumOf(kText)), varint(1), {0xFF, 0x00}}); },
     "could not decompress file"},
    {"Directive2BodyNotLzma2",
     [] { return concat({varint(kLzmaFileMagic), varint(checksumOf(kText)), varint(2)}); },
     "could not decompress file"},
    {"ChecksumMismatch", [] { return container(checksumOf(kText) ^ 0x100, kLzmaFileStored, kText); },
     "crc mismatch"},
    {"Directive2BodyIsNoSet", [] { return container(checksumOf(kText), kLzmaFilePreprocessed, kText); },
     "could not init dif_and_dis set"},
    {"Directive2OfOneStream",
     [] {
         // Only the diff is present. At least one program is needed in front of it, so the set is
         // refused as too small.
         return container(checksumOf(kText), kLzmaFilePreprocessed,
                          vntest::serializeStreamSet({vntest::makeDiff({}, kText)}));
     },
     "dis_and_diff too small"},
    {"ProgramStreamIsNoSet",
     [] {
         // The program slot holds three bytes that are not a serialized stream set.
         return container(checksumOf(kText), kLzmaFilePreprocessed,
                          vntest::serializeStreamSet({{1, 2, 3}, vntest::makeDiff({}, kText)}));
     },
     "could not init program_source set"},
    {"ProgramSetTooSmall",
     [] {
         // The program set holds a single empty stream, too few for loading an encoded program.
         return container(checksumOf(kText), kLzmaFilePreprocessed,
                          vntest::serializeStreamSet({vntest::serializeStreamSet({{}}), vntest::makeDiff({}, kText)}));
     },
     "could not read encoded program"},
    {"LastStreamIsNoDiff",
     [] {
         // The program loads, but the single byte 0x03 is not an appliable diff, so the failure
         // comes after disassembly and assembly.
         return container(checksumOf(kText), kLzmaFilePreprocessed,
                          vntest::serializeStreamSet({emptyProgramSet(), {0x03}}));
     },
     "could not apply diff"},
    {"Directive2ChecksumMismatch",
     [] {
         // Off by one, so the checksum is still verified after the diff has rebuilt the file.
         return container(checksumOf(kText) + 1, kLzmaFilePreprocessed,
                          vntest::serializeStreamSet({emptyProgramSet(), vntest::makeDiff({}, kText)}));
     },
     "crc mismatch"},
    // A size limit refuses what would grow past it, before allocating it.
    {"Directive1AtTheLimit", [] { return container(checksumOf(kText), kLzmaFileStored, kText); }, "", kTextSize},
    {"Directive1OneByteOver", [] { return container(checksumOf(kText), kLzmaFileStored, kText); },
     "could not decompress file", kTextSize - 1, "LZMA2 unpack size over limit 63"},
    // Refused on the declared size alone: 4 GiB is never asked for.
    {"Directive1Declaring4GiB",
     [] {
         // The block declares 0xFFFFFFFF bytes against a 1 MiB limit, so the refusal happens
         // before any data is decoded. The number in the cause is the declared size, not the
         // limit.
         return concat({varint(kLzmaFileMagic), varint(checksumOf(kText)), varint(kLzmaFileStored),
                        blockDeclaring(0xFFFFFFFFu, kText)});
     },
     "could not decompress file", 1 << 20, "LZMA2 unpack size over limit 4294967295"},
    {"Directive2WithinTheLimit", [] { return container(checksumOf(kText), kLzmaFilePreprocessed, directive2Body()); },
     "", 4096},
    // Every buffer of the restore is bounded, the decoded body too.
    {"Directive2BodyOverTheLimit",
     [] { return container(checksumOf(kText), kLzmaFilePreprocessed, directive2Body()); },
     "could not decompress file", kTextSize, "LZMA2 unpack size over limit"},
    // The diff's own packed streams share the limit.
    {"Directive2DiffStreamsOverTheLimit",
     [] {
         return container(checksumOf(kText), kLzmaFilePreprocessed,
                          vntest::serializeStreamSet({emptyProgramSet(), lzmaBodyDiff(kTextSize, Bytes(100000))}));
     },
     "could not apply diff", 4096, "LZMA2 unpack size over limit 100000"},
};

// Case names become the test-name suffixes, so they must stay unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Containers, LzmaFileRead, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase> &info) { return info.param.name; });

TEST(LzmaFileRead, EmptyFileIsRestoredAndCreated)
{
    vntest::TempDir dir;
    // Checked first so that the header written next carries the right checksum for the empty body.
    ASSERT_EQ(checksumOf({}), 0xFFFFFFFFu);
    ASSERT_TRUE(vntest::writeFile(dir.file("in"), container(0xFFFFFFFFu, kLzmaFileStored, {})));
    vntest::LogCapture log;

    // Uses the overload without a limit.
    EXPECT_TRUE(DecompressLzmaFile(dir.file("in"), dir.file("out")));
    EXPECT_TRUE(vntest::fileExists(dir.file("out")));
    EXPECT_TRUE(vntest::readFile(dir.file("out")).empty());

    // Where the file cannot be created, an empty result is no success.
    EXPECT_FALSE(DecompressLzmaFile(dir.file("in"), dir.file("missing/out")));
    EXPECT_EQ(log.last(), "could not write output file");
    EXPECT_FALSE(vntest::fileExists(dir.file("missing/out")));
}

// ---- writer ----

// Every executable fixture; named here so that other data added beside
// them (hostile inputs, say) does not change what this test expects.
const char *const kExecutableFixtures[] = {
    "elf/elf32arm.pie", "elf/elf32arm.so", "elf/elf32x86.pie", "elf/elf32x86.so",
    "elf/elf64x64.pie", "elf/elf64x64.so", "pe/prog32.exe",    "pe/prog64.exe",
    "macho/prog32",     "macho/prog64",    "macho/prog64-2text", "macho/libdata.dylib",
};

// Writes the container, restores it and returns the container.
Bytes roundTrip(const Bytes &original, bool preprocess, vntest::LogCapture *log = nullptr)
{
    // Each call has its own temporary directory. `log` only supplies the last message when an
    // expectation fails.
    vntest::TempDir dir;
    EXPECT_TRUE(vntest::writeFile(dir.file("file"), original));
    // `preprocess` only allows preprocessing; the directive in the returned container shows
    // whether it was taken.
    EXPECT_TRUE(CompressLzmaFile(dir.file("file"), dir.file("packed"), preprocess)) << (log ? log->last() : "");
    EXPECT_TRUE(DecompressLzmaFile(dir.file("packed"), dir.file("restored"))) << (log ? log->last() : "");
    EXPECT_EQ(vntest::readFile(dir.file("restored")), original);
    // The packed container is returned so callers can inspect its directive and its stream count.
    return vntest::readFile(dir.file("packed"));
}

TEST(LzmaFileWrite, PlainDataRoundTripsWithDirective1EitherWay)
{
    const Bytes data = concat({vntest::randomBytes(20000, 3, 8), kText, vntest::randomBytes(3000, 4)});
    // Random data with text is not detected as an executable, so preprocessing falls back to the
    // stored directive.
    EXPECT_EQ(directiveOf(roundTrip(data, false)), kLzmaFileStored);
    EXPECT_EQ(directiveOf(roundTrip(data, true)), kLzmaFileStored);
}

TEST(LzmaFileWrite, EveryExecutableFixtureRoundTripsWithBothDirectives)
{
    for (const char *name : kExecutableFixtures) {
        SCOPED_TRACE(name);
        const Bytes original = fixture(name);
        ASSERT_FALSE(original.empty());
        vntest::LogCapture log;
        EXPECT_EQ(directiveOf(roundTrip(original, false, &log)), kLzmaFileStored);
        EXPECT_EQ(directiveOf(roundTrip(original, true, &log)), kLzmaFilePreprocessed);
        // The capture spans both round trips; its first message must start with "detected ". rfind
        // at position 0 is a prefix test.
        EXPECT_EQ(log.messages().front().rfind("detected ", 0), 0u);
    }
}

// Writes the most significant byte first, so 0xCAFEBABE becomes CA FE BA BE. The caller must
// ensure that at + 4 lies within the buffer.
void putBigEndian32(Bytes *b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*b)[at + i] = uint8_t(v >> (24 - 8 * i));
}

// A Mach-O universal file: the big-endian fat header, one 20-byte entry
// per slice, and the slices at the given offsets.
Bytes universal(const std::vector<std::pair<uint32_t, Bytes>> &slices)
{
    // The first 4096 bytes hold the header and entries. Every entry carries the same CPU type,
    // 0x01000007, which is also the type the Mach-O tests use for 64-bit files, yet the prog32
    // slice is still detected as MACHO_X86.
    Bytes file(4096);
    putBigEndian32(&file, 0, 0xCAFEBABE);
    putBigEndian32(&file, 4, uint32_t(slices.size()));
    for (size_t i = 0; i < slices.size(); ++i) {
        const size_t entry = 8 + 20 * i;
        putBigEndian32(&file, entry, 0x01000007);
        putBigEndian32(&file, entry + 8, slices[i].first);
        putBigEndian32(&file, entry + 12, uint32_t(slices[i].second.size()));
        putBigEndian32(&file, entry + 16, 12);
        // The buffer grows to cover each slice. A later slice that overlaps an earlier one
        // overwrites its bytes.
        if (file.size() < slices[i].first + slices[i].second.size())
            file.resize(slices[i].first + slices[i].second.size());
        std::copy(slices[i].second.begin(), slices[i].second.end(), file.begin() + slices[i].first);
    }
    return file;
}

std::vector<std::string> detectedLines(const vntest::LogCapture &log)
{
    // Keeps only the messages that begin with "detected ", in logged order.
    std::vector<std::string> lines;
    for (const std::string &m : log.messages())
        if (m.rfind("detected ", 0) == 0)
            lines.push_back(m);
    return lines;
}

TEST(LzmaFileWrite, UniversalSlicesBecomeOneProgramEach)
{
    const Bytes file = universal({{4096, fixture("macho/prog64")}, {16384, fixture("macho/prog32")}});
    vntest::LogCapture log;
    const Bytes packed = roundTrip(file, true, &log);
    EXPECT_EQ(directiveOf(packed), kLzmaFilePreprocessed);
    // Two programs and the diff make three streams.
    EXPECT_EQ(disAndDiffCount(packed), 3u);
    EXPECT_EQ(detectedLines(log), (std::vector<std::string>{"detected MACHO_X64", "detected MACHO_X86"}));

    std::vector<DetectedElement> elements;
    ASSERT_EQ(FindFileElements(file.data(), file.size(), &elements), PATCH_OK);
    ASSERT_EQ(elements.size(), 2u);
    // The element offset and length are those of the slice, not of the whole universal file.
    EXPECT_EQ(elements[1].offset, 16384u);
    EXPECT_EQ(elements[1].length, fixture("macho/prog32").size());
}

TEST(LzmaFileWrite, UnusableSliceTablesAreTreatedAsOneFile)
{
    const Bytes prog64 = fixture("macho/prog64");
    // prog64 is at least 0x2000 bytes (its detected length in the Mach-O tests), so a copy at 4096
    // runs past the slice at 8192.
    struct {
        const char *name;
        Bytes file;
    } cases[] = {
        {"overlapping slices", universal({{4096, prog64}, {8192, prog64}})},
        {"slice past the end", [&] {
             Bytes f = universal({{4096, prog64}});
             // Sets the size of the only entry one byte larger than the slice, which ends exactly
             // at the file end, so the slice reaches one byte past it.
             putBigEndian32(&f, 8 + 12, uint32_t(prog64.size() + 1));
             return f;
         }()},
        {"no slice accepted", universal({{4096, vntest::randomBytes(5000, 5)}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DetectedElement> elements;
        EXPECT_EQ(FindFileElements(c.file.data(), c.file.size(), &elements), PATCH_NOT_EXECUTABLE);
        // A refused slice table is never split into parts; the whole file is stored.
        EXPECT_EQ(directiveOf(roundTrip(c.file, true)), kLzmaFileStored);
    }
}

TEST(LzmaFileWrite, FileEmbeddingTwoExecutablesRoundTrips)
{
    const Bytes pe = fixture("pe/prog32.exe");
    const Bytes elf = fixture("elf/elf64x64.pie");
    // "leading bytes" is 13 bytes, so the PE starts at 13 and the ELF starts after the PE and 333
    // random bytes.
    const Bytes file = concat({vntest::bytesOf("leading bytes"), pe, vntest::randomBytes(333, 6), elf, kText});
    const std::vector<DetectedElement> elements = {
        {13, uint32_t(pe.size()), WIN_32_X86},
        {uint32_t(13 + pe.size() + 333), uint32_t(elf.size()), ELF_64_X64},
    };
    ByteSink sink;
    // The element list is supplied by hand rather than detected, and the checksum covers the whole
    // file, including the bytes around the executables.
    ASSERT_TRUE(CompressFilePreprocessed(file.data(), file.size(), elements, checksumOf(file), &sink));
    const Bytes packed(sink.Data(), sink.Data() + sink.Size());
    EXPECT_EQ(disAndDiffCount(packed), 3u);

    vntest::TempDir dir;
    ASSERT_TRUE(vntest::writeFile(dir.file("packed"), packed));
    ASSERT_TRUE(DecompressLzmaFile(dir.file("packed"), dir.file("restored")));
    EXPECT_EQ(vntest::readFile(dir.file("restored")), file);
}

TEST(LzmaFileWrite, ExecutableThatCannotBeDisassembledFallsBackToDirective1)
{
    // The headers of this cut PE file pass, its sections do not.
    const Bytes pe = fixture("pe/prog32.exe");
    // FindFileElements still accepts the cut file, so the fallback below comes from the
    // disassembly step, not from detection.
    const Bytes cut(pe.begin(), pe.begin() + 576);
    std::vector<DetectedElement> elements;
    ASSERT_EQ(FindFileElements(cut.data(), cut.size(), &elements), PATCH_OK);

    vntest::LogCapture log;
    // Preprocessing fails after detection and the file is stored whole, with both messages logged.
    EXPECT_EQ(directiveOf(roundTrip(cut, true, &log)), kLzmaFileStored);
    EXPECT_TRUE(log.contains("could not parse file"));
    EXPECT_TRUE(log.contains("falling back to default compression"));
}

TEST(LzmaFileWrite, PreprocessingRefusesElementListsTheContainerCannotHold)
{
    const Bytes pe = fixture("pe/prog32.exe");
    const DetectedElement whole = {0, uint32_t(pe.size()), WIN_32_X86};
    // Only collects the refusal messages so they do not reach the test output.
    vntest::LogCapture log;
    struct {
        const char *name;
        std::vector<DetectedElement> elements;
    } cases[] = {
        {"no element", {}},
        {"ten elements", std::vector<DetectedElement>(10, whole)},
        {"element past the end", {{1, uint32_t(pe.size()), WIN_32_X86}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ByteSink sink;
        EXPECT_FALSE(CompressFilePreprocessed(pe.data(), pe.size(), c.elements, checksumOf(pe), &sink));
    }
    // Nine programs and the diff fill the set exactly.
    ByteSink sink;
    // The same whole-file element nine times is accepted. Ten would need eleven streams, one more
    // than the set holds.
    ASSERT_TRUE(CompressFilePreprocessed(pe.data(), pe.size(), std::vector<DetectedElement>(9, whole),
                                         checksumOf(pe), &sink));
    EXPECT_EQ(disAndDiffCount(Bytes(sink.Data(), sink.Data() + sink.Size())), 10u);
}

TEST(LzmaFileWrite, EmptySourceFailsAndWritesNothing)
{
    vntest::TempDir dir;
    ASSERT_TRUE(vntest::writeFile(dir.file("file"), {}));
    vntest::LogCapture log;
    // An existing but empty source is refused with the open-failure message, and no container is
    // written.
    EXPECT_FALSE(CompressLzmaFile(dir.file("file"), dir.file("packed"), true));
    EXPECT_EQ(log.last(), "could not open file");
    EXPECT_FALSE(vntest::fileExists(dir.file("packed")));
}

TEST(LzmaFileWrite, UnwritableDestinationFailsAndLeavesNothing)
{
    vntest::TempDir dir;
    ASSERT_TRUE(vntest::writeFile(dir.file("file"), kText));
    vntest::LogCapture log;
    // The parent directory does not exist, so the failure comes after compression has succeeded.
    EXPECT_FALSE(CompressLzmaFile(dir.file("file"), dir.file("missing/packed"), false));
    EXPECT_EQ(log.last(), "could not write output file");
    EXPECT_FALSE(vntest::fileExists(dir.file("missing/packed")));
}

} // namespace

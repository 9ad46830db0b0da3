/*
 * Tests ByteSource::ReadLzma2Block, the LZMA2 writers and the two decoders. As splitBlock reads
 * it, a block is a property byte, a varint unpacked size and then the raw LZMA2 stream. The table
 * of hand-built blocks requires a read to append after what the sink holds and to stop at the end
 * of the block; on failure it must leave the source position and the sink unchanged and log
 * exactly one message. Further tests run writer output back through the reader, cut and corrupt
 * blocks, check that anything DecodeLzma2Direct accepts decodes the same with liblzma, and carry
 * nested stream sets through blocks, a file and a mapping.
 */
#include "logcapture.h"
#include "lzma2decoder.h"
#include "lzmaio.h"
#include "mappedfile.h"
#include "streams.h"
#include "tempdir.h"
#include "testbytes.h"

#include <gtest/gtest.h>

#include <string>

using namespace vnpatch;
using vntest::Bytes;
using vntest::sinkBytes;
using vntest::concat;

namespace {

// Raw LZMA2 building blocks: an uncompressed chunk that resets the
// dictionary (control byte 1, big-endian size minus one) and the end marker.
Bytes storedChunk(const Bytes &data)
{
    // Data must be 1 to 65536 bytes long; for kTen the size bytes are 0x00 and 0x09.
    Bytes out = {0x01, uint8_t((data.size() - 1) >> 8), uint8_t((data.size() - 1) & 0xFF)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

const uint8_t kEndMarker = 0x00;

Bytes block(uint8_t property, std::initializer_list<Bytes> parts)
{
    // The property byte comes first, then each part in order, including the size varint.
    Bytes out = {property};
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct BlockCase {
    const char *name;
    Bytes bytes;
    bool ok;
    // Compared as a prefix of the one logged message.
    std::string message;    // logged text on failure (prefix)
    Bytes decoded;          // on success
    // Bytes of the input read, the block only, without the trailing 0xEE.
    size_t consumed;        // on success
};

void PrintTo(const BlockCase &c, std::ostream *os)
{
    *os << c.name;
}

class Lzma2BlockRead : public ::testing::TestWithParam<BlockCase> {};

TEST_P(Lzma2BlockRead, DecodesOrFailsWithItsMessage)
{
    const BlockCase &c = GetParam();
    vntest::LogCapture log;
    // An exact-size copy, with a trailing byte that belongs to the next
    // block and must not be consumed.
    Bytes input = c.bytes;
    // An empty input gets no trailing byte, so the Empty case reads from nothing at all.
    if (!input.empty())
        input.push_back(0xEE);
    ByteSource source(input.data(), input.size());
    ByteSink sink;
    // Decoded output must land behind these four bytes, and on failure these must be all the sink
    // holds.
    ASSERT_TRUE(sink.Write("keep", 4));

    EXPECT_EQ(source.ReadLzma2Block(&sink), c.ok);
    if (c.ok) {
        Bytes expected = vntest::bytesOf("keep");
        expected.insert(expected.end(), c.decoded.begin(), c.decoded.end());
        EXPECT_EQ(sinkBytes(sink), expected) << "decoded bytes go behind what the sink held";
        EXPECT_EQ(source.Position(), c.consumed);
        EXPECT_TRUE(log.messages().empty());
    } else {
        EXPECT_EQ(source.Position(), 0u);
        EXPECT_EQ(sinkBytes(sink), vntest::bytesOf("keep"));
        ASSERT_EQ(log.messages().size(), 1u);
        // rfind from position 0 returns 0 only when the message starts with c.message.
        EXPECT_EQ(log.last().rfind(c.message, 0), 0u) << log.last();
    }
}

// Nine bytes under a declared size of ten give a decode that ends short.
const Bytes kNine = vntest::bytesOf("123456789");
const Bytes kTen = vntest::bytesOf("0123456789");

// consumed counts the whole block: for StoredChunk, 1 property byte + 1 size varint + 3 chunk
// header bytes + 10 data bytes + 1 end marker = 16, and OnlyEndMarker gives 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lzma2BlockRead,
    ::testing::Values(
        BlockCase{"OnlyEndMarker", block(0x10, {{0x00}, {kEndMarker}}), true, "", {}, 3},
        BlockCase{"StoredChunk", block(0x00, {{10}, storedChunk(kTen), {kEndMarker}}), true, "", kTen, 16},
        BlockCase{"LargestDictionaryProperty", block(40, {{10}, storedChunk(kTen), {kEndMarker}}), true, "", kTen,
                  16},
        BlockCase{"Empty", {}, false, "Error read LZMA2 properties", {}, 0},
        BlockCase{"OnlyPropertyByte", {0x10}, false, "Error read LZMA2 unpack size", {}, 0},
        BlockCase{"BadSizeVarint", {0x10, 0x80, 0x80, 0x80, 0x80, 0x80}, false, "Error read LZMA2 unpack size", {},
                  0},
        BlockCase{"DecodesToFewerBytesThanDeclared", block(0x10, {{10}, storedChunk(kNine), {kEndMarker}}), false,
                  "Error uncompressing data 0", {}, 0},
        BlockCase{"DecodesToMoreBytesThanDeclared", block(0x10, {{9}, storedChunk(kTen), {kEndMarker}}), false,
                  "Error uncompressing data ", {}, 0},
        BlockCase{"MissingEndMarker", block(0x10, {{10}, storedChunk(kTen)}), false, "Error uncompressing data ", {},
                  0},
        BlockCase{"PropertyAbove40", block(41, {{0}, {kEndMarker}}), false, "Error uncompressing data 4", {}, 0},
        BlockCase{"CorruptControlByte", block(0x10, {{1}, {0x03, 0x00, 0x00, 'a'}, {kEndMarker}}), false,
                  "Error uncompressing data 1", {}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Lzma2Block, ReservationFailuresAreReportedBeforeDecoding)
{
    const Bytes bytes = block(0x10, {{10}, storedChunk(kTen), {kEndMarker}});
    {
        vntest::LogCapture log;
        ByteSource source(bytes.data(), bytes.size());
        ByteSink sink;
        // The one failing allocation is the sink reservation, which comes before any decoding.
        FailSinkAllocationsForTesting(1);
        EXPECT_FALSE(source.ReadLzma2Block(&sink));
        EXPECT_EQ(log.last(), "unable to allocate sink space");
        // The source has not moved, so the block can be read again.
        EXPECT_EQ(source.Position(), 0u);
    }
    {
        // Present content plus the declared size would pass 4 GiB.
        const Bytes huge = block(0x10, {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {kEndMarker}});
        vntest::LogCapture log;
        ByteSource source(huge.data(), huge.size());
        ByteSink sink;
        ASSERT_TRUE(sink.Write("x", 1));
        EXPECT_FALSE(source.ReadLzma2Block(&sink));
        EXPECT_EQ(log.last(), "unable to allocate sink space");
        // The byte already in the sink survives the refused reservation.
        EXPECT_EQ(sinkBytes(sink), vntest::bytesOf("x"));
    }
}

// ---- the direct decoder ----

struct PackedBlock {
    uint8_t property;
    uint32_t size;
    // Everything after the size varint, so a decoder may be given bytes past the block's end.
    Bytes stream; // the raw LZMA2 stream and whatever follows it
};

PackedBlock splitBlock(const Bytes &block)
{
    ByteSource source(block.data(), block.size());
    PackedBlock out{};
    // EXPECT is used because an ASSERT cannot return a value.
    EXPECT_TRUE(source.Read(&out.property, 1) && source.ReadVarUInt32(&out.size));
    out.stream.assign(source.Current(), source.End());
    return out;
}

Bytes packBlock(const Bytes &data)
{
    ByteSink packed;
    EXPECT_TRUE(CompressBufferLzma2(data.data(), data.size(), &packed));
    return sinkBytes(packed);
}

struct Decoded {
    bool ok = false;
    Bytes bytes;
    size_t consumed = 0;
};

Decoded decodeDirect(uint8_t property, const Bytes &stream, size_t size)
{
    Decoded d;
    // The buffer is one byte larger than the size given to the decoder and is cut back afterwards,
    // so the compared bytes are exactly size long.
    d.bytes.resize(size + 1);
    d.ok = DecodeLzma2Direct(property, stream.data(), stream.size(), d.bytes.data(), size, &d.consumed);
    d.bytes.resize(size);
    return d;
}

Decoded decodeLiblzma(uint8_t property, const Bytes &stream, size_t size)
{
    Decoded d;
    d.bytes.resize(size + 1);
    size_t produced = 0;
    // Success needs both an OK result and exactly size bytes produced.
    d.ok = DecodeLzma2WithLiblzma(property, stream.data(), stream.size(), d.bytes.data(), size, &d.consumed,
                                  &produced) == LZMA_RESULT_OK &&
           produced == size;
    d.bytes.resize(size);
    return d;
}

// Data that makes the writer use every chunk kind: LZMA chunks with and
// without new properties, and stored chunks for incompressible stretches,
// over more than one 2 MiB chunk.
Bytes mixedData()
{
    Bytes data;
    for (int part = 0; part < 6; ++part) {
        // Parts alternate between the two-argument and three-argument calls; 3 × 500000 + 3 ×
        // 400000 = 2700000 bytes, more than one 2 MiB chunk of 2097152 bytes.
        const Bytes piece = part % 2 ? vntest::randomBytes(400000, 40 + part)
                                     : vntest::randomBytes(500000, 40 + part, 1 + part);
        data.insert(data.end(), piece.begin(), piece.end());
    }
    return data;
}

TEST(Lzma2Block, WriterOutputReadsBackExactly)
{
    const struct {
        const char *name;
        Bytes data;
    } cases[] = {{"Empty", {}},
                 {"OneByte", {0x7F}},
                 {"Random", vntest::randomBytes(5000, 11)},
                 {"SmallAlphabet", vntest::randomBytes(300000, 12, 4)},
                 {"Repetitive", Bytes(200000, 'a')},
                 {"MixedChunks", mixedData()}};
    for (const auto &c : cases) {
        ByteSink packed;
        ASSERT_TRUE(CompressBufferLzma2(c.data.data(), c.data.size(), &packed)) << c.name;
        ByteSource source;
        source.InitFromSink(packed);
        ByteSink unpacked;
        ASSERT_TRUE(source.ReadLzma2Block(&unpacked)) << c.name;
        // The reader must use up the whole packed buffer, which holds exactly one block.
        EXPECT_TRUE(source.Empty()) << c.name;
        EXPECT_EQ(sinkBytes(unpacked), c.data) << c.name;

        // The reader's fast path takes what the writer writes, without
        // falling back to liblzma, and stops right behind the block.
        const PackedBlock block = splitBlock(sinkBytes(packed));
        Bytes stream = block.stream;
        // A byte after the block that the direct decoder must not count as consumed.
        stream.push_back(0xEE);
        const Decoded direct = decodeDirect(block.property, stream, block.size);
        ASSERT_TRUE(direct.ok) << c.name;
        EXPECT_TRUE(direct.bytes == c.data) << c.name;
        // consumed must equal the raw stream's length, without the extra byte.
        EXPECT_EQ(direct.consumed, block.stream.size()) << c.name;
    }
}

TEST(Lzma2Block, BlocksFollowEachOtherAndEachReadStopsAtItsEnd)
{
    const Bytes first = vntest::randomBytes(3000, 21, 16);
    const Bytes second = vntest::bytesOf("second block");
    ByteSink packed;
    ASSERT_TRUE(CompressBufferLzma2(first.data(), first.size(), &packed));
    ByteSource stream(second.data(), second.size());
    // The second block is appended to the same sink right after the first.
    ASSERT_TRUE(CompressStreamLzma2(&stream, &packed));
    EXPECT_TRUE(stream.Empty()) << "the source is read to its end";

    ByteSource source;
    source.InitFromSink(packed);
    ByteSink a, b;
    ASSERT_TRUE(source.ReadLzma2Block(&a));
    // After the first read, the second block must still be there.
    EXPECT_FALSE(source.Empty());
    ASSERT_TRUE(source.ReadLzma2Block(&b));
    EXPECT_TRUE(source.Empty());
    EXPECT_EQ(sinkBytes(a), first);
    EXPECT_EQ(sinkBytes(b), second);
}

TEST(Lzma2Block, TruncatedAndCorruptedBlocksFailCleanly)
{
    const Bytes data = vntest::randomBytes(2000, 31, 8);
    ByteSink packed;
    ASSERT_TRUE(CompressBufferLzma2(data.data(), data.size(), &packed));
    const Bytes valid = sinkBytes(packed);

    vntest::LogCapture log;
    // Every proper prefix, down to zero bytes, must fail and leave the position and sink as they
    // were.
    for (size_t cut = 0; cut < valid.size(); ++cut) {
        const Bytes part(valid.begin(), valid.begin() + cut);
        ByteSource source(part.data(), part.size());
        ByteSink sink;
        EXPECT_FALSE(source.ReadLzma2Block(&sink)) << cut;
        EXPECT_EQ(source.Position(), 0u);
        EXPECT_EQ(sink.Size(), 0u);
    }
    // Every third byte is flipped; decoding may still succeed, but it must not read past the end.
    for (size_t i = 0; i < valid.size(); i += 3) {
        Bytes flipped = valid;
        flipped[i] ^= 0x5A;
        ByteSource source(flipped.data(), flipped.size());
        ByteSink sink;
        if (source.ReadLzma2Block(&sink)) {
            EXPECT_LE(source.Position(), flipped.size());
        }
    }
    // Junk behind a plausible header reaches the decoder itself. (Random
    // headers mostly declare sizes near 4 GiB, which only exercise the
    // reservation, already covered above.)
    for (uint64_t seed = 0; seed < 500; ++seed) {
        Bytes noise = {0x10, 0x80, 0x10};
        // Junk of 1 to 64 bytes; only the absence of a crash is checked, not the result.
        const Bytes junk = vntest::randomBytes(1 + seed % 64, seed + 1000);
        noise.insert(noise.end(), junk.begin(), junk.end());
        ByteSource source(noise.data(), noise.size());
        ByteSink sink;
        (void)source.ReadLzma2Block(&sink);
    }
}


// The direct decoder may refuse a stream that liblzma takes (the reader
// then asks liblzma), but what it takes liblzma must decode to the same
// bytes and length.
TEST(Lzma2Direct, TakesNothingThatLiblzmaDecodesOtherwise)
{
    const Bytes data = concat({vntest::randomBytes(3000, 51, 6), vntest::randomBytes(300, 52),
                               vntest::randomBytes(3000, 53, 3)});
    const PackedBlock block = splitBlock(packBlock(data));
    // Cases the direct decoder refuses are skipped, because the reader then falls back to liblzma.
    auto check = [&](const Bytes &stream, size_t size, const std::string &what) {
        const Decoded direct = decodeDirect(block.property, stream, size);
        if (!direct.ok)
            return;
        const Decoded reference = decodeLiblzma(block.property, stream, size);
        ASSERT_TRUE(reference.ok) << what;
        EXPECT_TRUE(direct.bytes == reference.bytes) << what;
        // The direct decoder must also stop at the same input byte as liblzma.
        EXPECT_EQ(direct.consumed, reference.consumed) << what;
    };
    for (size_t i = 0; i < block.stream.size(); ++i) {
        // Three flip masks at each byte: lowest bit, highest bit and all bits.
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            Bytes stream = block.stream;
            stream[i] ^= flip;
            check(stream, block.size, "byte " + std::to_string(i) + " ^ " + std::to_string(flip));
        }
    }
    for (size_t cut = 0; cut < block.stream.size(); cut += 7)
        check(Bytes(block.stream.begin(), block.stream.begin() + cut), block.size, "cut " + std::to_string(cut));
    // Declared sizes of zero and one either side of the real size.
    for (size_t size : {size_t(0), size_t(block.size) - 1, size_t(block.size) + 1})
        check(block.stream, size, "declared size " + std::to_string(size));
    // Other dictionary properties: smaller windows than the data needs.
    for (uint8_t property = 0; property <= 41; ++property) {
        const Decoded direct = decodeDirect(property, block.stream, block.size);
        if (direct.ok) {
            const Decoded reference = decodeLiblzma(property, block.stream, block.size);
            EXPECT_TRUE(reference.ok && reference.bytes == direct.bytes) << "property " << int(property);
        }
    }
}

TEST(Lzma2Direct, RefusesStreamsWithoutADictionaryResetOrProperties)
{
    const Bytes ten = vntest::bytesOf("0123456789");
    // Stored chunk without reset first; LZMA chunk without properties
    // after a reset; an LZMA chunk whose properties exceed lc + lp = 4.
    const Bytes noReset = concat({{0x02, 0x00, 0x09}, ten, {kEndMarker}});
    const Bytes noProperties = concat({storedChunk(ten), {0x80, 0x00, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, kEndMarker}});
    const Bytes badProperties = {0xE0, 0x00, 0x00, 0x00, 0x05, 225, 0, 0, 0, 0, 0, kEndMarker};
    for (const Bytes &stream : {noReset, noProperties, badProperties}) {
        // Both decoders must refuse each stream, so the refusal is not special to the direct path.
        EXPECT_FALSE(decodeDirect(0x10, stream, 10).ok);
        EXPECT_FALSE(decodeLiblzma(0x10, stream, 10).ok);
    }
}

// The layers together, the way patch files are made and read: nested stream
// sets, serialized, packed into LZMA2 blocks, written to a file, mapped,
// unpacked and taken apart again.
TEST(ByteLayer, NestedSetsThroughBlocksFileAndMapping)
{
    // The sets include one with empty streams between filled ones, an empty set and a 70000-byte
    // stream.
    const std::vector<std::vector<Bytes>> nestedSets = {
        {vntest::randomBytes(1000, 1), {}, vntest::randomBytes(20, 2, 3)},
        {{}, {}, {}, vntest::bytesOf("only stream three")},
        {},
        {vntest::randomBytes(70000, 3, 2), vntest::randomBytes(5, 4)},
    };
    ByteSinkSet outer;
    // The outer set is given four streams, which the reader's Count reports back.
    outer.SetCount(4);
    for (const auto &streams : nestedSets) {
        ByteSinkSet nested;
        for (size_t k = 0; k < streams.size(); ++k)
            ASSERT_TRUE(nested.Stream(uint32_t(k)).Write(streams[k].data(), streams[k].size()));
        ASSERT_TRUE(outer.AppendSet(&nested));
    }
    // Written after the nested sets, so it has to be read back after all of them are taken.
    ASSERT_TRUE(outer.Stream(1).WriteVarSInt32(-77));
    ByteSink serialized;
    ASSERT_TRUE(outer.Serialize(&serialized));
    const Bytes original = sinkBytes(serialized);

    // Split over two blocks to cross a block boundary.
    ByteSink file;
    // The serialized set is split into two blocks at its middle byte.
    const size_t half = original.size() / 2;
    // Three bytes before the first block, skipped again before reading.
    ASSERT_TRUE(file.Write("HDR", 3));
    ASSERT_TRUE(CompressBufferLzma2(original.data(), half, &file));
    ASSERT_TRUE(CompressBufferLzma2(original.data() + half, original.size() - half, &file));

    vntest::TempDir dir;
    const std::string path = dir.file("packed");
    // WriteWholeFile returns the number of bytes written, which must be the whole sink.
    ASSERT_EQ(WriteWholeFile(path, file.Data(), file.Size()), int64_t(file.Size()));

    MappedFile mapped(path);
    ASSERT_TRUE(mapped.IsValid());
    ByteSource source(mapped.Data(), mapped.Length());
    ASSERT_TRUE(source.Skip(3));
    ByteSink unpacked;
    ASSERT_TRUE(source.ReadLzma2Block(&unpacked));
    // Both blocks unpack into one sink, giving the serialized set back in one piece.
    ASSERT_TRUE(source.ReadLzma2Block(&unpacked));
    EXPECT_TRUE(source.Empty());
    ASSERT_EQ(sinkBytes(unpacked), original);

    ByteSourceSet reader;
    ASSERT_TRUE(reader.Init(unpacked.Data(), unpacked.Size()));
    EXPECT_EQ(reader.Count(), 4u);
    for (const auto &streams : nestedSets) {
        ByteSourceSet nested;
        ASSERT_TRUE(reader.TakeSet(&nested));
        for (uint32_t k = 0; k < kMaxStreams; ++k) {
            // Streams that were never written come back empty.
            const Bytes expected = k < streams.size() ? streams[k] : Bytes();
            const ByteSource &s = nested.Stream(k);
            EXPECT_EQ(Bytes(s.Current(), s.End()), expected);
        }
    }
    int32_t tail = 0;
    ASSERT_TRUE(reader.Stream(1).ReadVarSInt32(&tail));
    EXPECT_EQ(tail, -77);
    // Once the sets and the tail varint are read, nothing may be left over.
    EXPECT_TRUE(reader.IsConsumed());
}

} // namespace

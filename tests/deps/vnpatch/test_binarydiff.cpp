/*
 * Tests vnpatch's binary diff reader and writer against each other and against hand-assembled
 * bytes. A method-0 diff is a method byte, the new size, the lengths of the control, diff and
 * extra streams, and then those streams. The control stream holds triples (x, y, z): add x diff
 * bytes to old bytes, copy y extra bytes, then move the old position by z. RawDiff builds such
 * bytes for the reader cases, parseRaw takes the writer's output apart again, and round trips run
 * methods 0 to 2 with and without the VNDIFF10 header. The last tests compare the longest-match
 * searches with a plain binary search over the suffix array.
 */
#include "binarydiff.h"
#include "checksum.h"
#include "logcapture.h"
#include "longestmatch.h"
#include "lzmaio.h"
#include "streams.h"
#include "suffixarray.h"
#include "tempdir.h"
#include "testbytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

using namespace vnpatch;
using vntest::Bytes;
using vntest::sinkBytes;
using vntest::concat;
using vntest::varint;

namespace {

// One control entry. All three values are signed varints, though the reader rejects negative x and
// y.
struct Triple {
    int32_t x, y, z;
};

// A method-0 diff assembled by hand.
struct RawDiff {
    uint32_t newSize = 0;
    std::vector<Triple> triples;
    Bytes diff;
    Bytes extra;
    Bytes controlSuffix;  // raw bytes appended to the control stream

    // Writes everything after the new size: the three stream lengths as unsigned varints, then
    // control, diff and extra in that order. The control length includes controlSuffix, so those
    // bytes sit inside the control stream.
    Bytes Body() const
    {
        ByteSink control;
        for (const Triple &t : triples) {
            control.WriteVarSInt32(t.x);
            control.WriteVarSInt32(t.y);
            control.WriteVarSInt32(t.z);
        }
        control.Write(controlSuffix.data(), controlSuffix.size());
        ByteSink out;
        out.WriteVarUInt32(control.Size());
        out.WriteVarUInt32(static_cast<uint32_t>(diff.size()));
        out.WriteVarUInt32(static_cast<uint32_t>(extra.size()));
        out.Write(control.Data(), control.Size());
        out.Write(diff.data(), diff.size());
        out.Write(extra.data(), extra.size());
        return sinkBytes(out);
    }
    // Puts method byte 0 and the new size in front of the body, the uncompressed layout the reader
    // expects.
    Bytes Encoded() const
    {
        ByteSink out;
        out.WriteByte(0);
        out.WriteVarUInt32(newSize);
        const Bytes body = Body();
        out.Write(body.data(), body.size());
        return sinkBytes(out);
    }
};

// Magic text followed by the checksum of the expected output as a varint; the WithHeader case
// computes it with ComputeChecksum over the five output bytes.
Bytes header(uint32_t checksum)
{
    return concat({vntest::bytesOf("VNDIFF10"), varint(checksum)});
}

const Bytes kOld = {0x10, 0x20, 0x30, 0x40};

// withHeader is passed straight to ApplyBinaryDiff, and output is compared only when ok.
struct ApplyCase {
    const char *name;
    bool withHeader;
    Bytes old;
    Bytes diff;
    bool ok;
    Bytes output;         // expected output on success
    std::string message;  // the one message logged, empty for none
};

void PrintTo(const ApplyCase &c, std::ostream *os)
{
    *os << c.name;
}

// Worked example: old 10 20 30 40 and triple (3, 2, -1). The first three old bytes plus 1 give 11
// 21 31, then extra 41 42 is copied, and the old position ends at 3 - 1 = 2. New size 5 matches
// exactly.
RawDiff example()
{
    RawDiff d;
    d.newSize = 5;
    d.triples = {{3, 2, -1}};
    d.diff = {1, 1, 1};
    d.extra = {0x41, 0x42};
    return d;
}

std::vector<ApplyCase> applyCases()
{
    std::vector<ApplyCase> cases;
    // Method 0, new size 0 and three zero stream lengths leave nothing to read, so the call
    // succeeds with empty output.
    cases.push_back({"EmptyDiffGivesEmptyOutput", false, kOld, {0, 0, 0, 0, 0}, true, {}, ""});
    cases.push_back({"AddsDiffToOldThenCopiesExtra", false, kOld, example().Encoded(), true,
                     {0x11, 0x21, 0x31, 0x41, 0x42}, ""});
    {
        // The second triple reads old position 2, where (3, 2, -1) left it.
        RawDiff d = example();
        d.newSize = 6;
        d.triples.push_back({1, 0, 0});
        d.diff.push_back(0);
        cases.push_back({"NegativeZMovesOldPositionBack", false, kOld, d.Encoded(), true,
                         {0x11, 0x21, 0x31, 0x41, 0x42, 0x30}, ""});
    }
    {
        RawDiff d = example();
        // Control carries three spare bytes and diff one spare byte. The output is complete after
        // the first triple, so those bytes are never read.
        d.controlSuffix = {0x07, 0x07, 0x07};
        d.diff.push_back(9);
        cases.push_back({"LeftoverStreamBytesAreNoError", false, kOld, d.Encoded(), true,
                         {0x11, 0x21, 0x31, 0x41, 0x42}, ""});
    }
    {
        RawDiff d = example();
        // x = 3 fits in 4, but the following y = 2 would need 5 bytes; overrunning with extra
        // bytes logs 'Corrupt patch'.
        d.newSize = 4;
        cases.push_back({"ExtraPastNewSizeIsCorrupt", false, kOld, d.Encoded(), false, {}, "Corrupt patch"});
    }
    {
        RawDiff d = example();
        // With new size 2 the x = 3 copy overruns first, and that path fails without logging.
        d.newSize = 2;
        cases.push_back({"CopyPastNewSizeFailsSilently", false, kOld, d.Encoded(), false, {}, ""});
    }
    {
        RawDiff d;
        d.newSize = 1;
        // The first triple leaves the old position at 1 - 5 = -4. The second reads no old bytes (x
        // = 0) yet is still refused. The later newSize assignment, 2, is the one encoded.
        d.triples = {{1, 0, -5}, {0, 1, 0}};
        d.diff = {0};
        d.extra = {0};
        d.newSize = 2;
        cases.push_back({"OldPositionBeforeStartFailsEvenForXZero", false, kOld, d.Encoded(), false, {}, ""});
    }
    {
        // Two large steps: 32-bit positions would wrap back to 0.
        RawDiff d;
        d.newSize = 1;
        // 0x7FFFFFFF + 0x7FFFFFFF + 2 is 2^32, which is 0 in 32 bits, so the fourth triple must
        // see position 2^32 and fail rather than read old[0].
        d.triples = {{0, 0, 0x7FFFFFFF}, {0, 0, 0x7FFFFFFF}, {0, 0, 2}, {1, 0, 0}};
        d.diff = {0};
        cases.push_back({"OldPositionPastEndFailsEvenForXZero", false, kOld, d.Encoded(), false, {}, ""});
    }
    {
        RawDiff d;
        d.newSize = 2;
        d.triples = {{2, 0, 0}};
        d.diff = {0, 0};
        // The old data is one byte, while x = 2 needs two.
        cases.push_back({"OldRangePastOldDataFails", false, {0x10}, d.Encoded(), false, {}, ""});
    }
    {
        // Each row reuses d and changes only what it needs. The negative rows carry no stream
        // bytes, XBeyondDiffBytes has x = 2 with one diff byte, and YBeyondExtraBytes has y = 2
        // with one extra byte.
        RawDiff d;
        d.newSize = 2;
        d.triples = {{-1, 0, 0}};
        cases.push_back({"NegativeXFails", false, kOld, d.Encoded(), false, {}, ""});
        d.triples = {{0, -1, 0}};
        cases.push_back({"NegativeYFails", false, kOld, d.Encoded(), false, {}, ""});
        d.triples = {{2, 0, 0}};
        d.diff = {0};
        cases.push_back({"XBeyondDiffBytesFails", false, kOld, d.Encoded(), false, {}, ""});
        d.triples = {{0, 2, 0}};
        d.diff = {};
        d.extra = {1};
        cases.push_back({"YBeyondExtraBytesFails", false, kOld, d.Encoded(), false, {}, ""});
    }
    {
        RawDiff d = example();
        d.triples = {};
        // The control stream holds two varints, 6 and 4, and no third, so the triple is cut and
        // the reader logs 'Corrupt patch reading control'.
        d.controlSuffix = {0x06, 0x04};
        cases.push_back({"IncompleteTriple", false, kOld, d.Encoded(), false, {}, "Corrupt patch reading control"});
    }
    cases.push_back({"MethodThreeIsInvalid", false, kOld, {3, 0, 0, 0, 0}, false, {},
                     "Invalid compression method"});
    // Diffs cut after nothing, after the method byte, and after two of the three lengths all fail
    // without logging. In StreamLengthsBeyondDiff, control claims 5 bytes where only one remains.
    cases.push_back({"MissingMethodByte", false, kOld, {}, false, {}, ""});
    cases.push_back({"MissingNewSize", false, kOld, {0}, false, {}, ""});
    cases.push_back({"MissingStreamLength", false, kOld, {0, 0, 0, 0}, false, {}, ""});
    cases.push_back({"StreamLengthsBeyondDiff", false, kOld, {0, 1, 5, 0, 0, 0}, false, {}, ""});
    // Lengths whose 32-bit sum wraps to 2 and would fit the remaining bytes.
    cases.push_back({"StreamLengthsThatWrapIn32Bits", false, kOld,
                     concat({{0, 1}, varint(0xFFFFFFFF), varint(2), varint(1), {0, 0, 1}}), false, {}, ""});
    {
        const Bytes body = example().Encoded();
        const uint32_t crc = ComputeChecksum(Bytes{0x11, 0x21, 0x31, 0x41, 0x42}.data(), 5);
        cases.push_back({"WithHeader", true, kOld, concat({header(crc), body}), true,
                         {0x11, 0x21, 0x31, 0x41, 0x42}, ""});
        Bytes badMagic = concat({header(crc), body});
        // Index 6 is the '1' of VNDIFF10, so only one byte of the magic changes.
        badMagic[6] = '2';
        cases.push_back({"HeaderMagicDiffersInOneByte", true, kOld, badMagic, false, {}, "Corrupt patch header"});
        cases.push_back({"HeaderChecksumChanged", true, kOld, concat({header(crc ^ 1), body}), false, {},
                         "crc mismatch"});
        // The magic itself is cut short, and no message is logged.
        cases.push_back({"HeaderCut", true, kOld, vntest::bytesOf("VNDIF"), false, {}, ""});
        // 0x80 starts a varint whose continuation byte is missing.
        cases.push_back({"HeaderWithoutChecksum", true, kOld, concat({vntest::bytesOf("VNDIFF10"), {0x80}}), false,
                         {}, "Could not read crc"});
    }
    {
        // Method 2 whose decoded body claims more bytes than it holds.
        ByteSink packed;
        // With method 2 the new size stays outside and the body is compressed. Decoded, it reads
        // as control length 5 and zero diff and extra lengths, followed by only one byte.
        const Bytes body = {5, 0, 0, 9};
        CompressBufferLzma2(body.data(), body.size(), &packed);
        cases.push_back({"Method2BodyLengthsBeyondDecodedBytes", false, kOld, concat({{2, 0}, sinkBytes(packed)}),
                         false, {}, ""});
        // Method 1 with new size 0 and one further byte that cannot be read as a compressed block.
        cases.push_back({"Method1WithBrokenBlock", false, kOld, {1, 0, 0x16}, false, {},
                         "Error read LZMA2 unpack size"});
    }
    return cases;
}

class ApplyBinaryDiffCases : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyBinaryDiffCases, AppliesOrFailsWithItsMessage)
{
    const ApplyCase &c = GetParam();
    vntest::LogCapture log;
    // A byte behind the diff shows that the reader stops at its end.
    Bytes stored = concat({c.diff, {0xEE}});
    ByteSource old(c.old.data(), c.old.size());
    ByteSource diff(stored.data(), c.diff.size() + (c.ok ? 1 : 0));
    ByteSink out;
    EXPECT_EQ(ApplyBinaryDiff(old, &diff, &out, c.withHeader), c.ok);
    if (c.ok) {
        EXPECT_EQ(sinkBytes(out), c.output);
        EXPECT_EQ(diff.Position(), c.diff.size());
    }
    // A case with a message must log exactly that one message, and a case with an empty message
    // must log nothing.
    if (c.message.empty()) {
        EXPECT_TRUE(log.messages().empty()) << log.last();
    } else {
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.last(), c.message);
    }
    if (std::string(c.name) == "HeaderChecksumChanged") {
        EXPECT_EQ(out.Size(), 5u) << "the whole output is produced before the checksum is compared";
    }
}

INSTANTIATE_TEST_SUITE_P(HandBuilt, ApplyBinaryDiffCases, ::testing::ValuesIn(applyCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ApplyBinaryDiff, OutputThatCannotBeAllocatedFails)
{
    const Bytes d = example().Encoded();
    ByteSource old(kOld.data(), kOld.size());
    ByteSource diff(d.data(), d.size());
    ByteSink out;
    // The sink's allocation is made to fail for this call and is switched back afterwards, so
    // later tests allocate normally.
    FailSinkAllocationsForTesting(1);
    EXPECT_FALSE(ApplyBinaryDiff(old, &diff, &out, false));
    FailSinkAllocationsForTesting(0);
}

TEST(ApplyBinaryDiff, DeclaredSizeBeyondTheStreamsReservesOnlyWhatTheyCanGive)
{
    // A corrupt diff that claims almost 4 GiB but carries one diff byte and
    // one extra byte can never produce more than two bytes.
    RawDiff d;
    // Triple (1, 1, 0) gives 10 + 1 = 11 and then extra byte 02. The control stream runs dry long
    // before 0xFFFFFFF0 bytes, so the call fails. A capacity of at most 256 shows the output
    // buffer was sized from the stream lengths, not from the declared size.
    d.newSize = 0xFFFFFFF0u;
    d.triples = {{1, 1, 0}};
    d.diff = {1};
    d.extra = {2};
    const Bytes encoded = d.Encoded();
    vntest::LogCapture log;
    ByteSource old(kOld.data(), kOld.size());
    ByteSource diff(encoded.data(), encoded.size());
    ByteSink out;
    EXPECT_FALSE(ApplyBinaryDiff(old, &diff, &out, false));
    EXPECT_EQ(log.last(), "Corrupt patch reading control");
    EXPECT_EQ(sinkBytes(out), (Bytes{0x11, 0x02}));
    EXPECT_LE(out.Capacity(), 256u);
}

// ---- writer ----

Bytes createDiff(const Bytes &oldBytes, const Bytes &newBytes, bool withHeader, int method)
{
    // Besides returning the diff, checks that the writer consumes both sources to the end.
    ByteSource old(oldBytes.data(), oldBytes.size());
    ByteSource neu(newBytes.data(), newBytes.size());
    ByteSink out;
    EXPECT_TRUE(CreateBinaryDiff(&old, &neu, &out, withHeader, method));
    EXPECT_TRUE(old.Empty());
    EXPECT_TRUE(neu.Empty());
    return sinkBytes(out);
}

struct ParsedDiff {
    uint32_t newSize = 0;
    std::vector<Triple> triples;
    Bytes diff, extra;
};

ParsedDiff parseRaw(const Bytes &encoded)
{
    ParsedDiff p;
    ByteSource s(encoded.data(), encoded.size());
    // method starts at 9, so a failed read shows up as a method mismatch.
    uint8_t method = 9;
    uint32_t c = 0, d = 0, e = 0;
    EXPECT_TRUE(s.Read(&method, 1) && s.ReadVarUInt32(&p.newSize) && s.ReadVarUInt32(&c) && s.ReadVarUInt32(&d)
                && s.ReadVarUInt32(&e));
    EXPECT_EQ(method, 0);
    // The sum is widened to size_t before adding. The bytes left must be exactly the three
    // streams.
    EXPECT_EQ(s.Remaining(), size_t(c) + d + e);
    ByteSource control;
    s.TakeBytes(c, &control);
    // Triples are read until the control stream is empty, so a partial triple fails the EXPECT.
    while (!control.Empty()) {
        Triple t{};
        EXPECT_TRUE(control.ReadVarSInt32(&t.x) && control.ReadVarSInt32(&t.y) && control.ReadVarSInt32(&t.z));
        p.triples.push_back(t);
    }
    // Current() is the first byte after control: diff comes first, then extra.
    p.diff.assign(s.Current(), s.Current() + d);
    p.extra.assign(s.Current() + d, s.Current() + d + e);
    return p;
}

// Identical input gives one triple over all 3000 bytes. Its diff bytes are all zero, since new
// minus old is 0, there is no extra, and z = -3000 takes the old position from 3000 back to 0.
TEST(CreateBinaryDiff, IdenticalDataIsOneCopyTriple)
{
    const Bytes data = vntest::randomBytes(3000, 7);
    const ParsedDiff p = parseRaw(createDiff(data, data, false, 0));
    EXPECT_EQ(p.newSize, 3000u);
    ASSERT_EQ(p.triples.size(), 1u);
    EXPECT_EQ(p.triples[0].x, 3000);
    EXPECT_EQ(p.triples[0].y, 0);
    EXPECT_EQ(p.triples[0].z, -3000);
    EXPECT_EQ(p.diff, Bytes(3000, 0));
    EXPECT_TRUE(p.extra.empty());
}

// From empty old data, all 500 bytes come from extra with x = 0; for empty new data, no triple is
// written at all.
TEST(CreateBinaryDiff, EmptyOldIsAllExtraAndEmptyNewHasNoTriple)
{
    const Bytes data = vntest::randomBytes(500, 8);
    const ParsedDiff fromNothing = parseRaw(createDiff({}, data, false, 0));
    ASSERT_EQ(fromNothing.triples.size(), 1u);
    EXPECT_EQ(fromNothing.triples[0].x, 0);
    EXPECT_EQ(fromNothing.triples[0].y, 500);
    EXPECT_EQ(fromNothing.triples[0].z, 0);
    EXPECT_EQ(fromNothing.extra, data);

    const ParsedDiff toNothing = parseRaw(createDiff(data, {}, false, 0));
    EXPECT_EQ(toNothing.newSize, 0u);
    EXPECT_TRUE(toNothing.triples.empty());
    EXPECT_TRUE(toNothing.diff.empty() && toNothing.extra.empty());
}

// Every 997th byte from 100 on is flipped, 40 bytes are inserted at 5000 and 100 are removed at
// 12000. The writer must still cover nearly everything with diff bytes, using under 200 extra
// bytes and fewer than 10 triples.
TEST(CreateBinaryDiff, SimilarDataMostlyBecomesDiffBytes)
{
    const Bytes oldData = vntest::randomBytes(20000, 11);
    Bytes newData = oldData;
    for (size_t i = 100; i < newData.size(); i += 997)
        newData[i] ^= 0x5A;
    newData.insert(newData.begin() + 5000, 40, 0x33);
    newData.erase(newData.begin() + 12000, newData.begin() + 12100);
    const ParsedDiff p = parseRaw(createDiff(oldData, newData, false, 0));
    EXPECT_LT(p.extra.size(), 200u);
    EXPECT_LT(p.triples.size(), 10u);
}

std::string CurrentTestName()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Reads at most limit bytes. A missing or unreadable file leaves the stream failed and yields an
// empty result, which RealExecutables treats as absent; gcount covers the last short read.
Bytes readPrefix(const std::string &path, size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    Bytes data;
    char buffer[4096];
    while (in && data.size() < limit) {
        in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, limit - data.size())));
        data.insert(data.end(), buffer, buffer + in.gcount());
    }
    return data;
}

struct Pair {
    std::string name;
    Bytes oldData, newData;
};

// edited is a with bytes 3000 to 3499 copied in at 1000 and every 333rd byte incremented. Together
// the pairs cover unrelated, edited, identical, empty and one-byte inputs.
std::vector<Pair> pairs()
{
    std::vector<Pair> out;
    const Bytes a = vntest::randomBytes(5000, 21);
    Bytes edited = a;
    edited.insert(edited.begin() + 1000, a.begin() + 3000, a.begin() + 3500);
    for (size_t i = 0; i < edited.size(); i += 333)
        edited[i] = static_cast<uint8_t>(edited[i] + 1);
    out.push_back({"random", a, vntest::randomBytes(4000, 22)});
    out.push_back({"edited", a, edited});
    out.push_back({"identical", a, a});
    out.push_back({"empty old", {}, a});
    out.push_back({"empty new", a, {}});
    out.push_back({"both empty", {}, {}});
    out.push_back({"small alphabet", vntest::randomBytes(6000, 23, 3), vntest::randomBytes(6000, 24, 3)});
    out.push_back({"one byte each", {1}, {2}});
    return out;
}

// Parameters: the compression method, and whether the header is written and checked.
class RoundTrip : public ::testing::TestWithParam<std::tuple<int, bool>> {};

// The reader must consume the whole diff and reproduce the new bytes exactly; pair.name identifies
// a failing pair.
void expectRoundTrip(const Pair &pair, int method, bool withHeader)
{
    const Bytes encoded = createDiff(pair.oldData, pair.newData, withHeader, method);
    ByteSource old(pair.oldData.data(), pair.oldData.size());
    ByteSource diff(encoded.data(), encoded.size());
    ByteSink out;
    ASSERT_TRUE(ApplyBinaryDiff(old, &diff, &out, withHeader)) << pair.name;
    EXPECT_TRUE(diff.Empty()) << pair.name;
    EXPECT_TRUE(sinkBytes(out) == pair.newData) << pair.name;
}

TEST_P(RoundTrip, WriterThenReaderIsByteExact)
{
    const int method = std::get<0>(GetParam());
    const bool withHeader = std::get<1>(GetParam());
    for (const Pair &pair : pairs())
        expectRoundTrip(pair, method, withHeader);
}

TEST_P(RoundTrip, RealExecutables)
{
    // Two different programs of this machine, at most 128 KiB of each.
    const char *candidates[] = {"/usr/bin/cmp", "/usr/bin/diff", "/usr/bin/ls", "/usr/bin/cp", "/usr/bin/mv",
                                "/usr/bin/cat"};
    std::vector<Bytes> found;
    // Takes the first two candidates that yield bytes, in list order, and skips programs that are
    // missing.
    for (const char *path : candidates) {
        Bytes data = readPrefix(path, 128 * 1024);
        if (!data.empty())
            found.push_back(std::move(data));
        if (found.size() == 2)
            break;
    }
    if (found.size() < 2)
        GTEST_SKIP() << "fewer than two executables found";
    expectRoundTrip({CurrentTestName(), found[0], found[1]}, std::get<0>(GetParam()), std::get<1>(GetParam()));
}

// Six instantiations, with names such as Method2WithHeader.
INSTANTIATE_TEST_SUITE_P(Methods, RoundTrip,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Bool()),
                         [](const auto &info) {
                             return "Method" + std::to_string(std::get<0>(info.param))
                                 + (std::get<1>(info.param) ? "WithHeader" : "NoHeader");
                         });

TEST(CreateBinaryDiff, RefusesInputsOutsideItsRange)
{
    vntest::LogCapture log;
    const uint8_t byte = 0;
    ByteSink out;
    {
        ByteSource old(&byte, 1);
        ByteSource neu(&byte, 1);
        // Method 3 is refused, and nothing is written to out.
        EXPECT_FALSE(CreateBinaryDiff(&old, &neu, &out, false, 3));
        EXPECT_EQ(out.Size(), 0u);
    }
    // Sources of 2^31 bytes need a ptrdiff_t wider than 32 bits.
    if (PTRDIFF_MAX <= 0x7FFFFFFF)
        GTEST_SKIP() << "a 32-bit ptrdiff_t addresses no input of 2 GiB";
    {
        // Only the length is looked at before the refusal.
        ByteSource old(&byte, size_t(1) << 31);
        ByteSource neu(&byte, 1);
        EXPECT_FALSE(CreateBinaryDiff(&old, &neu, &out, false, 0));
        // The logged refusals start with a space.
        EXPECT_EQ(log.last(), " old stream too large");
    }
    {
        ByteSource old(&byte, 1);
        ByteSource neu(&byte, size_t(1) << 31);
        EXPECT_FALSE(CreateBinaryDiff(&old, &neu, &out, false, 0));
        EXPECT_EQ(log.last(), " new stream too large");
    }
}

// The ensemble base is the old file followed by the reassembled elements,
// read in place as two parts; copies may cross from one into the other.
TEST(ApplyBinaryDiffParts, TwoPartsReadAsTheirConcatenation)
{
    // 600000 random old bytes, so the split points below can fall anywhere in them.
    const Bytes old = vntest::randomBytes(600000, 61);
    // Triples that walk back and forth over the whole old data, with extra
    // bytes between, until the new data passes 8 MiB: the diff stream is
    // long enough for its used pages to be given back on the way.
    RawDiff raw;
    Bytes extraSource = vntest::randomBytes(4096, 62);
    int64_t position = 0;
    for (int i = 0; raw.newSize < (9u << 20); ++i) {
        // x runs from 1000 to 200999 bytes, and every fifth triple also copies 100 extra bytes.
        // next is where the following triple starts in old, below old.size() - 200000, and z moves
        // there from position + x. The product is taken in 64 bits.
        const int32_t x = 1000 + (i * 7919) % 200000;
        const int32_t y = i % 5 == 0 ? 100 : 0;
        const int64_t next = (static_cast<int64_t>(i) * 104729) % (int64_t(old.size()) - 200000);
        raw.triples.push_back({x, y, static_cast<int32_t>(next - (position + x))});
        for (int32_t k = 0; k < x; ++k)
            raw.diff.push_back(static_cast<uint8_t>(k * 13));
        raw.extra.insert(raw.extra.end(), extraSource.begin(), extraSource.begin() + y);
        raw.newSize += static_cast<uint32_t>(x + y);
        position = next;
    }
    const Bytes encoded = raw.Encoded();
    ByteSink expected;
    {
        ByteSource whole(old.data(), old.size());
        ByteSource diff(encoded.data(), encoded.size());
        // The reference output comes from the single-buffer reader.
        ASSERT_TRUE(ApplyBinaryDiff(whole, &diff, &expected, false));
    }
    // The split points include an empty first part (0), an empty second part (the old size) and
    // one-byte parts at either end.
    for (size_t split : {size_t(0), size_t(1), size_t(250000), old.size() - 1, old.size()}) {
        for (bool releaseUsed : {false, true}) {
            OldDataParts parts;
            parts.first = old.data();
            parts.firstLength = split;
            parts.second = old.data() + split;
            parts.secondLength = old.size() - split;
            Bytes diffBytes = encoded; // given back page by page when releaseUsed
            ByteSource diff(diffBytes.data(), diffBytes.size());
            ByteSink out;
            ASSERT_TRUE(ApplyBinaryDiffParts(parts, &diff, &out, false, releaseUsed)) << split;
            EXPECT_TRUE(diff.Empty());
            EXPECT_TRUE(sinkBytes(out) == sinkBytes(expected)) << "split at " << split << " release " << releaseUsed;
        }
    }
    // Old data shorter than the triples reach still fails.
    OldDataParts shortParts;
    shortParts.first = old.data();
    shortParts.firstLength = 250000;
    shortParts.second = old.data() + 250000;
    shortParts.secondLength = 100;
    ByteSource diff(encoded.data(), encoded.size());
    ByteSink out;
    EXPECT_FALSE(ApplyBinaryDiffParts(shortParts, &diff, &out, false, false));
}

// ---- match search ----

TEST(FindLongestMatch, FindsPrefixAndPrefersUpperEndOnTies)
{
    struct Case {
        const char *name;
        std::string old, neu;
        int32_t length, position;
    };
    const Case cases[] = {
        // Index: empty, "ab", "b"; nothing matches "c": both ends 0.
        {"tie at zero goes to upper end", "ab", "c", 0, 1},
        {"whole old data", "hello", "hello world", 5, 0},
        {"inner match", "xxabcdyy", "abcz", 3, 2},
        {"single byte", "xa", "a", 1, 1},
    };
    for (const Case &c : cases) {
        // index[0] is the old size, standing for the empty suffix that sorts first, and
        // BuildSuffixArray fills the rest. The range 0 to the old size passed below searches every
        // row.
        std::vector<int32_t> index(c.old.size() + 1);
        index[0] = static_cast<int32_t>(c.old.size());
        ASSERT_EQ(BuildSuffixArray(reinterpret_cast<const uint8_t *>(c.old.data()), index.data() + 1,
                                   static_cast<int32_t>(c.old.size())),
                  0);
        // Starts at -1 so that an unset position shows in the comparison.
        int32_t position = -1;
        const int32_t length = FindLongestMatch(
            index.data(), reinterpret_cast<const uint8_t *>(c.old.data()), static_cast<int32_t>(c.old.size()),
            reinterpret_cast<const uint8_t *>(c.neu.data()), static_cast<int32_t>(c.neu.size()), 0,
            static_cast<int32_t>(c.old.size()), &position);
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(position, c.position) << c.name;
    }
}

// The search as first written: every probe compares from the first byte.
// The diff's bytes depend on its exact results, ties included.
int32_t plainLongestMatch(const std::vector<int32_t> &index, const Bytes &oldData, const uint8_t *newData,
                          int32_t newLength, int32_t *position)
{
    // Binary search over index rows 0 to oldLength until lo and hi are adjacent. A row whose
    // suffix compares below the new bytes over their common length moves lo up, and any other row
    // brings hi down. The longer common prefix at either end then wins, hi on ties. For old "ab"
    // and new "c", rows 0 to 2 hold 2, 0, 1; mid 1 ("ab" < "c") sets lo = 1 and the loop stops;
    // both prefixes are 0, so the result is length 0 at position 1.
    const int32_t oldLength = static_cast<int32_t>(oldData.size());
    int32_t lo = 0, hi = oldLength;
    while (hi - lo > 1) {
        const int32_t mid = lo + (hi - lo) / 2;
        const size_t common = static_cast<size_t>(std::min(oldLength - index[mid], newLength));
        if (std::memcmp(oldData.data() + index[mid], newData, common) < 0)
            lo = mid;
        else
            hi = mid;
    }
    auto prefix = [&](int32_t suffix) {
        int32_t i = 0;
        while (i < oldLength - suffix && i < newLength && oldData[suffix + i] == newData[i])
            ++i;
        return i;
    };
    const int32_t atLo = prefix(index[lo]), atHi = prefix(index[hi]);
    *position = atLo > atHi ? index[lo] : index[hi];
    return atLo > atHi ? atLo : atHi;
}

TEST(FindLongestMatch, AcceleratedSearchesGiveThePlainSearchsResults)
{
    // Rows chosen for ties: old suffixes that are prefixes of the new bytes
    // (repeats, identical data), equal eight-byte prefixes beyond the probe
    // table's bytes, and old data large enough for a table of several
    // levels and a search that goes on below it.
    const Bytes random = vntest::randomBytes(150000, 31, 4);
    Bytes periodic;
    for (int i = 0; i < 4000; ++i)
        periodic.push_back(static_cast<uint8_t>("abcabcabd"[i % 9]));
    Bytes longRuns(70000, 'x');
    // A 'y' every 1000 to 1006 bytes breaks up long runs of 'x'.
    for (size_t i = 0; i < longRuns.size(); i += 1000 + i % 7)
        longRuns[i] = 'y';
    const struct {
        const char *name;
        Bytes oldData, newData;
        size_t step;
    } rows[] = {
        {"small alphabet, past the probe table", random, vntest::randomBytes(30000, 32, 4), 3},
        {"new data from the old with edits", random,
         concat({Bytes(random.begin() + 5000, random.begin() + 40000), vntest::randomBytes(500, 33, 4)}), 7},
        {"periodic", periodic, concat({periodic, Bytes(periodic.begin(), periodic.begin() + 50)}), 1},
        {"long runs", longRuns, Bytes(longRuns.begin() + 333, longRuns.end()), 5},
        {"identical", periodic, periodic, 1},
        {"old shorter than eight bytes", vntest::bytesOf("abcab"), vntest::bytesOf("abcabcab"), 1},
        {"one byte old", Bytes{7}, Bytes{7, 7, 8}, 1},
        {"empty old", {}, Bytes{1, 2}, 1},
    };
    for (const auto &row : rows) {
        const int32_t o = static_cast<int32_t>(row.oldData.size());
        std::vector<int32_t> index(row.oldData.size() + 1);
        index[0] = o;
        // BuildSuffixArray is not called for empty old data, so the index is then just {0}.
        if (o > 0) {
            ASSERT_EQ(BuildSuffixArray(row.oldData.data(), index.data() + 1, o), 0);
        }
        const LongestMatchFinder finder(index.data(), row.oldData.data(), o);
        // Every step-th suffix of the new data is probed, and all three searches must agree on
        // both length and position, ties included.
        for (size_t at = 0; at < row.newData.size(); at += row.step) {
            const uint8_t *probe = row.newData.data() + at;
            const int32_t length = static_cast<int32_t>(row.newData.size() - at);
            int32_t expectedPosition = -1, rangePosition = -1, finderPosition = -1;
            const int32_t expected = plainLongestMatch(index, row.oldData, probe, length, &expectedPosition);
            const int32_t inRange =
                FindLongestMatch(index.data(), row.oldData.data(), o, probe, length, 0, o, &rangePosition);
            const int32_t found = finder.Find(probe, length, &finderPosition);
            ASSERT_EQ(std::make_pair(inRange, rangePosition), std::make_pair(expected, expectedPosition))
                << row.name << " at " << at;
            ASSERT_EQ(std::make_pair(found, finderPosition), std::make_pair(expected, expectedPosition))
                << row.name << " at " << at;
        }
    }
}

} // namespace

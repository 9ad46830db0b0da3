/*
 * Exercises the vnpatch byte streams in both directions: the variable-length integer codecs, the
 * bounds-checked ByteSource reader, the growing ByteSink writer with its size limit and failed
 * state, and stream sets. A set serializes as a version varint, a stream count, one length per
 * stream and then the contents in stream order. A nested set puts its count and lengths into outer
 * stream 0 and appends each stream's bytes to the outer stream of the same index. Most tests write
 * through a ByteSink, compare the result via sinkBytes and read it back through a ByteSource or
 * ByteSourceSet.
 */
#include "streams.h"
#include "tempdir.h"
#include "testbytes.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace vnpatch;
using vntest::Bytes;
using vntest::sinkBytes;
using vntest::concat;

namespace {

// ---- varint32 ----

struct VarUIntCase {
    const char *name;
    uint32_t value;
    // Expected shortest encoding: seven value bits per byte, low group first, with the high bit
    // set on every byte but the last.
    Bytes bytes;
};

class VarUInt : public ::testing::TestWithParam<VarUIntCase> {};

// 300 is 0b100101100. Its low seven bits 0x2C gain the continuation bit to make 0xAC, and 300 >> 7
// = 2 ends the number, giving {0xAC, 0x02}.
TEST_P(VarUInt, WritesShortestFormAndReadsItBack)
{
    const VarUIntCase &c = GetParam();
    ByteSink sink;
    ASSERT_TRUE(sink.WriteVarUInt32(c.value));
    EXPECT_EQ(sinkBytes(sink), c.bytes);

    ByteSource source(c.bytes.data(), c.bytes.size());
    uint32_t value = 0;
    ASSERT_TRUE(source.ReadVarUInt32(&value));
    EXPECT_EQ(value, c.value);
    // Empty() confirms the reader took exactly the bytes the writer produced and no more.
    EXPECT_TRUE(source.Empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VarUInt,
    ::testing::Values(VarUIntCase{"Zero", 0, {0x00}},
                      VarUIntCase{"OneByteMax", 127, {0x7F}},
                      VarUIntCase{"TwoBytesMin", 128, {0x80, 0x01}},
                      VarUIntCase{"ThreeHundred", 300, {0xAC, 0x02}},
                      VarUIntCase{"StreamSetVersion", 20090218, {0xEA, 0x9A, 0xCA, 0x09}},
                      VarUIntCase{"FourBytesMax", 0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
                      VarUIntCase{"FiveBytesMin", 0x10000000, {0x80, 0x80, 0x80, 0x80, 0x01}},
                      VarUIntCase{"Max", 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}),
    [](const auto &info) { return std::string(info.param.name); });

struct VarDecodeCase {
    const char *name;
    Bytes bytes;
    bool ok;
    uint32_t value;
    // Bytes the reader must have consumed; checked only when ok is set.
    size_t used;
};

class VarUIntDecode : public ::testing::TestWithParam<VarDecodeCase> {};

TEST_P(VarUIntDecode, AcceptsAtMostFiveBytes)
{
    const VarDecodeCase &c = GetParam();
    ByteSource source(c.bytes.data(), c.bytes.size());
    uint32_t value = 0;
    EXPECT_EQ(source.ReadVarUInt32(&value), c.ok);
    if (c.ok) {
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(source.Position(), c.used);
    } else {
        EXPECT_EQ(source.Position(), 0u) << "a failed read must not move";
    }
}

// Five bytes carry 35 bits, so the fifth byte's top bits are dropped: 0x7F contributes only its
// low four bits and still decodes to 0xFFFFFFFF. A set high bit there would ask for a sixth byte
// and is refused. Overlong forms such as {0x80, 0x00} for zero are read as they stand.
INSTANTIATE_TEST_SUITE_P(
    Cases, VarUIntDecode,
    ::testing::Values(VarDecodeCase{"FifthByteHighBitsIgnored", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, 0xFFFFFFFF, 5},
                      VarDecodeCase{"FifthByteContinues", {0xFF, 0xFF, 0xFF, 0xFF, 0x80}, false, 0, 0},
                      VarDecodeCase{"EndsInsideNumber", {0x80, 0x80}, false, 0, 0},
                      VarDecodeCase{"Empty", {}, false, 0, 0},
                      VarDecodeCase{"StopsAtFirstByteWithoutHighBit", {0x81, 0x01, 0x55}, true, 129, 2},
                      VarDecodeCase{"NonShortestFormAccepted", {0x80, 0x00}, true, 0, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// Zigzag maps n >= 0 to 2n and n < 0 to -2n - 1, so small magnitudes of either sign stay short.
// INT32_MAX becomes 0xFFFFFFFE and INT32_MIN becomes 0xFFFFFFFF, both five bytes long.
TEST(VarSInt, ZigzagMapping)
{
    const struct {
        int32_t value;
        Bytes bytes;
    } cases[] = {{0, {0x00}},
                 {-1, {0x01}},
                 {1, {0x02}},
                 {-2, {0x03}},
                 {2, {0x04}},
                 {INT32_MAX, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
                 {INT32_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}};
    for (const auto &c : cases) {
        ByteSink sink;
        ASSERT_TRUE(sink.WriteVarSInt32(c.value));
        EXPECT_EQ(sinkBytes(sink), c.bytes) << c.value;
        ByteSource source(c.bytes.data(), c.bytes.size());
        int32_t back = 0;
        ASSERT_TRUE(source.ReadVarSInt32(&back));
        EXPECT_EQ(back, c.value);
    }
}

TEST(VarInts, RandomValuesRoundTripInSequence)
{
    // 8000 seeded bytes make 2000 words. Each word is written unsigned and then signed, so the
    // reader must alternate the two codecs in the same order to get every value back.
    const Bytes seed = vntest::randomBytes(4 * 2000, 7);
    std::vector<uint32_t> values;
    ByteSink sink;
    for (size_t i = 0; i + 4 <= seed.size(); i += 4) {
        uint32_t v = uint32_t(seed[i]) | uint32_t(seed[i + 1]) << 8 | uint32_t(seed[i + 2]) << 16
                   | uint32_t(seed[i + 3]) << 24;
        v >>= seed[i] % 32; // spread over all lengths
        values.push_back(v);
        ASSERT_TRUE(sink.WriteVarUInt32(v));
        ASSERT_TRUE(sink.WriteVarSInt32(static_cast<int32_t>(v)));
    }
    ByteSource source;
    source.InitFromSink(sink);
    for (uint32_t v : values) {
        uint32_t u;
        int32_t s;
        ASSERT_TRUE(source.ReadVarUInt32(&u));
        ASSERT_TRUE(source.ReadVarSInt32(&s));
        EXPECT_EQ(u, v);
        EXPECT_EQ(s, static_cast<int32_t>(v));
    }
    EXPECT_TRUE(source.Empty());
}

// ---- ByteSource ----

TEST(ByteSource, ReadsFailWithoutMovingWhenShort)
{
    const Bytes bytes = {1, 2, 3, 4, 5};
    ByteSource source(bytes.data(), bytes.size());
    uint8_t buffer[8];
    ByteSource part;

    ASSERT_TRUE(source.Skip(1));
    // After skipping one byte, four remain, so each request for five fails and the position stays
    // at 1.
    EXPECT_FALSE(source.Read(buffer, 5));
    EXPECT_FALSE(source.Skip(5));
    EXPECT_FALSE(source.TakeBytes(5, &part));
    EXPECT_EQ(source.Position(), 1u);

    // TakeBytes hands out the next two bytes (values 2 and 3) as a separate source and moves past
    // them; the last read then gets 4 and 5.
    ASSERT_TRUE(source.TakeBytes(2, &part));
    EXPECT_EQ(part.Remaining(), 2u);
    EXPECT_EQ(*part.Current(), 2);
    EXPECT_EQ(source.Position(), 3u);
    ASSERT_TRUE(source.Read(buffer, 2));
    EXPECT_EQ(buffer[1], 5);
    EXPECT_TRUE(source.Empty());
    // A zero-length read succeeds even at the end.
    EXPECT_TRUE(source.Read(buffer, 0));
}

TEST(ByteSource, SubSourceChecksOffsetAndLengthTogether)
{
    const Bytes bytes(10, 0xAA);
    ByteSource source(bytes.data(), bytes.size());
    ASSERT_TRUE(source.Skip(2)); // 8 remain
    ByteSource sub;

    // With 8 bytes left, offset + n must stay within 8. Offset 9 with n 0 fails because the start
    // itself lies past the end, and the SIZE_MAX rows check that the sum cannot wrap around to a
    // small value.
    const struct {
        size_t offset, n;
        bool ok;
    } cases[] = {
        {0, 8, true},       {8, 0, true},        {3, 5, true},
        {3, 6, false},      {9, 0, false},       {SIZE_MAX, 1, false},
        {1, SIZE_MAX, false}, {SIZE_MAX, SIZE_MAX, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(source.SubSource(c.offset, c.n, &sub), c.ok) << c.offset << "+" << c.n;
        if (c.ok) {
            // Offsets count from the current position, not from the start of the buffer.
            EXPECT_EQ(sub.Current(), bytes.data() + 2 + c.offset);
            EXPECT_EQ(sub.Remaining(), c.n);
        }
    }
    EXPECT_EQ(source.Position(), 2u) << "a sub-source does not advance";
}

// ---- ByteSink ----

TEST(ByteSink, GrowsByDoublingFrom256)
{
    // The first growth gives 256 bytes and each later one doubles until the content fits. So 300
    // bytes need 512, and 256 followed by 700 (956 in all) goes 256, 512, 1024.
    const struct {
        const char *name;
        size_t first, second;
        uint32_t capacity;
    } cases[] = {{"OneByte", 1, 0, 256},
                 {"ThreeHundredBytes", 300, 0, 512},
                 {"ExactlyFull", 256, 0, 256},
                 {"SecondWriteDoubles", 200, 100, 512},
                 {"SecondWriteDoublesTwice", 256, 700, 1024}};
    const Bytes data = vntest::randomBytes(2048, 1);
    for (const auto &c : cases) {
        ByteSink sink;
        ASSERT_TRUE(sink.Write(data.data(), c.first));
        ASSERT_TRUE(sink.Write(data.data() + c.first, c.second));
        EXPECT_EQ(sink.Capacity(), c.capacity) << c.name;
        EXPECT_EQ(sinkBytes(sink), Bytes(data.begin(), data.begin() + c.first + c.second)) << c.name;
    }
}

TEST(ByteSink, EmptyWriteAllocatesNothing)
{
    ByteSink sink;
    // A write of zero bytes needs no buffer, so the data pointer stays null.
    EXPECT_TRUE(sink.Write(nullptr, 0));
    EXPECT_EQ(sink.Capacity(), 0u);
    EXPECT_EQ(sink.Data(), nullptr);
}

TEST(ByteSink, WriteBeyond32BitsIsRefusedAndLeavesSinkUsable)
{
    ByteSink sink;
    ASSERT_TRUE(sink.Write("ab", 2));
    // The length alone is checked; the pointer is never read.
    EXPECT_FALSE(sink.Write("x", uint64_t(1) << 32));
    // The 2 bytes already held plus 0xFFFFFFFE make 0x100000000, one past what 32 bits hold. This
    // refusal does not set the failed state, so the next write still appends.
    EXPECT_FALSE(sink.Write("x", 0xFFFFFFFFu - 1));
    EXPECT_FALSE(sink.Failed());
    EXPECT_TRUE(sink.WriteVarUInt32(5));
    EXPECT_EQ(sinkBytes(sink), (Bytes{'a', 'b', 5}));
}

// A reader of untrusted sizes holds them against the limit; the sink never
// holds or allocates more, and a refusal is no allocation failure.
TEST(ByteSink, LimitRefusesGrowthPastItAndLeavesSinkUsable)
{
    ByteSink sink;
    sink.SetLimit(100);
    ASSERT_TRUE(sink.Write(Bytes(60).data(), 60));
    EXPECT_LE(sink.Capacity(), 100u) << "not even the first 256 bytes go past the limit";
    // 60 + 41 = 101 exceeds the limit of 100, so Write, Extend, Reserve and Commit all refuse it
    // without entering the failed state.
    EXPECT_FALSE(sink.Write(Bytes(41).data(), 41));
    EXPECT_FALSE(sink.Extend(41));
    EXPECT_FALSE(sink.Reserve(101));
    EXPECT_FALSE(sink.Commit(41));
    EXPECT_FALSE(sink.Failed());
    EXPECT_TRUE(sink.Write(Bytes(40).data(), 40)) << "up to the limit itself";
    EXPECT_EQ(sink.Size(), 100u);

    ByteSink moved(std::move(sink));
    EXPECT_EQ(moved.Limit(), 100u) << "the limit goes with the content";
    EXPECT_EQ(ByteSink().Limit(), kMaxSinkSize);
}

TEST(ByteSink, FailedAllocationLeavesAFailedSinkThatRefusesEverything)
{
    ByteSink sink;
    ASSERT_TRUE(sink.Write("abc", 3));
    // With one allocation set to fail, the 303 bytes needed outgrow the current 256 and the growth
    // fails. The sink then drops both its content and its buffer.
    FailSinkAllocationsForTesting(1);
    EXPECT_FALSE(sink.Write(Bytes(300).data(), 300));
    EXPECT_TRUE(sink.Failed());
    EXPECT_EQ(sink.Size(), 0u);
    EXPECT_EQ(sink.Data(), nullptr);

    ByteSink other;
    ASSERT_TRUE(other.Write("x", 1));
    // Every later operation on a failed sink returns false, even one that would write nothing, so
    // calls that would otherwise succeed cannot hide the loss.
    EXPECT_FALSE(sink.Write(nullptr, 0));
    EXPECT_FALSE(sink.WriteVarUInt32(1));
    EXPECT_FALSE(sink.Append(&other));
    EXPECT_EQ(other.Size(), 1u) << "a failed append leaves the other sink as it was";
    ByteSinkSet set;
    EXPECT_FALSE(set.Serialize(&sink));
    sink.Release();
    EXPECT_TRUE(sink.Failed()) << "releasing does not clear the failed state";

    // Content lost to a failed sink must not pass for an empty stream.
    ByteSink healthy;
    EXPECT_FALSE(healthy.Append(&sink));
    ByteSinkSet outer, nested;
    // The nested set's stream fails to grow on its first write, and the outer set then refuses to
    // take in that failed set.
    FailSinkAllocationsForTesting(1);
    EXPECT_FALSE(nested.Stream(1).Write("y", 1));
    EXPECT_FALSE(outer.AppendSet(&nested));
}

TEST(ByteSink, ExtendCountsUnwrittenBytesUnderTheWriteRules)
{
    ByteSink sink;
    ASSERT_TRUE(sink.Write("ab", 2));
    // Extend adds 300 bytes without writing them. That makes 302 in all, which outgrows 256 and
    // doubles to 512, so the next write lands at offset 302.
    ASSERT_TRUE(sink.Extend(300));
    EXPECT_EQ(sink.Size(), 302u);
    EXPECT_EQ(sink.Capacity(), 512u) << "grows by doubling as a write would";
    ASSERT_TRUE(sink.Write("c", 1));
    EXPECT_EQ(sink.Data()[0], 'a');
    EXPECT_EQ(sink.Data()[302], 'c');
    // 303 + 0xFFFFFFFF needs more than 32 bits and is refused without setting the failed state.
    // Only the failed allocation below sets it, and after that even Extend(0) fails.
    EXPECT_FALSE(sink.Extend(0xFFFFFFFFu)) << "beyond 32 bits";
    EXPECT_FALSE(sink.Failed());
    FailSinkAllocationsForTesting(1);
    EXPECT_FALSE(sink.Extend(4096));
    EXPECT_TRUE(sink.Failed());
    EXPECT_FALSE(sink.Extend(0));
}

TEST(ByteSink, ReservationOfLargestSizeIsNotTheFailedState)
{
    ByteSink sink;
    // Reserve keeps the exact request as the capacity rather than rounding it to a power of two.
    ASSERT_TRUE(sink.Reserve(0xFFFFFFFFu)) << "needs 4 GiB of address space";
    EXPECT_FALSE(sink.Failed());
    EXPECT_EQ(sink.Capacity(), 0xFFFFFFFFu);
    EXPECT_TRUE(sink.Write("abc", 3));
    EXPECT_EQ(sinkBytes(sink), vntest::bytesOf("abc"));
}

TEST(ByteSink, AppendMovesContentAndReleasesOther)
{
    ByteSink a, b;
    ASSERT_TRUE(a.Write("12", 2));
    ASSERT_TRUE(b.Write("345", 3));
    // Append moves b's bytes onto the end of a and leaves b released, with no buffer.
    ASSERT_TRUE(a.Append(&b));
    EXPECT_EQ(sinkBytes(a), vntest::bytesOf("12345"));
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Data(), nullptr);
}

// ---- stream sets ----

const Bytes kVersion = {0xEA, 0x9A, 0xCA, 0x09};

// A fresh set has ten streams: the version bytes, a count of 0x0A and ten zero lengths make
// fifteen bytes.
TEST(StreamSet, FreshSetSerializesToFifteenBytes)
{
    ByteSinkSet set;
    ByteSink out;
    ASSERT_TRUE(set.Serialize(&out));
    EXPECT_EQ(sinkBytes(out), concat({kVersion, {0x0A}, Bytes(10, 0)}));
}

TEST(StreamSet, SerializeEmptiesStreamsSoASecondSerializationIsEmpty)
{
    ByteSinkSet set;
    ASSERT_TRUE(set.Stream(0).Write("ab", 2));
    ASSERT_TRUE(set.Stream(3).Write("c", 1));
    ByteSink out;
    ASSERT_TRUE(set.Serialize(&out));
    // Lengths come first (2 for stream 0, 1 for stream 3, zeros elsewhere), then the contents in
    // stream order, so "ab" and "c" join as "abc". Serializing moves the content out, which is why
    // the second run writes only empty lengths.
    EXPECT_EQ(sinkBytes(out), concat({kVersion, {0x0A, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0}, vntest::bytesOf("abc")}));
    EXPECT_EQ(set.Stream(0).Size(), 0u);

    ByteSink again;
    ASSERT_TRUE(set.Serialize(&again));
    EXPECT_EQ(sinkBytes(again), concat({kVersion, {0x0A}, Bytes(10, 0)}));
}

TEST(StreamSet, SerializeAppendsBehindExistingContent)
{
    ByteSinkSet set;
    set.SetCount(1);
    ASSERT_TRUE(set.Stream(0).Write("z", 1));
    ByteSink out;
    ASSERT_TRUE(out.Write("pre", 3));
    // Output goes after "pre". With SetCount(1) the set writes count 1, length 1 and 'z'.
    ASSERT_TRUE(set.Serialize(&out));
    EXPECT_EQ(sinkBytes(out), concat({vntest::bytesOf("pre"), kVersion, {1, 1, 'z'}}));
}

struct SetReadCase {
    const char *name;
    Bytes bytes;
    bool ok;
};

class StreamSetRead : public ::testing::TestWithParam<SetReadCase> {};

// Init checks the version and the count (eleven is refused), and that every length is present and
// the lengths sum to exactly the bytes that follow. One byte more or less than that sum fails, as
// do lengths whose sum passes 32 bits.
TEST_P(StreamSetRead, AcceptsOnlyExactSets)
{
    const SetReadCase &c = GetParam();
    ByteSourceSet set;
    EXPECT_EQ(set.Init(c.bytes.data(), c.bytes.size()), c.ok);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSetRead,
    ::testing::Values(SetReadCase{"CountZero", concat({kVersion, {0}}), true},
                      SetReadCase{"TwoStreams", concat({kVersion, {2, 1, 2, 'a', 'b', 'c'}}), true},
                      SetReadCase{"CountEleven", concat({kVersion, {11}, Bytes(11, 0)}), false},
                      SetReadCase{"LengthsOneMoreThanBytes", concat({kVersion, {2, 1, 3, 'a', 'b', 'c'}}), false},
                      SetReadCase{"LengthsOneLessThanBytes", concat({kVersion, {2, 1, 1, 'a', 'b', 'c'}}), false},
                      SetReadCase{"WrongVersion", {0xEA, 0x9A, 0xCA, 0x08, 0}, false},
                      SetReadCase{"MissingLength", concat({kVersion, {2, 1}}), false},
                      SetReadCase{"LengthsOverflowWhenSummed",
                                  concat({kVersion, {2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 'a'}}), false},
                      SetReadCase{"Empty", {}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// With no streams there is nothing left to read, so the set counts as consumed right after Init.
TEST(StreamSet, CountZeroIsConsumedAtOnce)
{
    const Bytes bytes = concat({kVersion, {0}});
    ByteSourceSet set;
    ASSERT_TRUE(set.Init(bytes.data(), bytes.size()));
    EXPECT_EQ(set.Count(), 0u);
    EXPECT_TRUE(set.IsConsumed());
}

// A nested set with no content stores only its count, 0, in outer stream 0 and adds nothing to the
// other streams. Reading it back through the serialized outer set yields all-empty streams.
TEST(NestedSet, AllEmptyTakesOneByte)
{
    ByteSinkSet outer, nested;
    ASSERT_TRUE(outer.AppendSet(&nested));
    EXPECT_EQ(sinkBytes(outer.Stream(0)), Bytes{0});
    for (uint32_t i = 1; i < kMaxStreams; ++i)
        EXPECT_EQ(outer.Stream(i).Size(), 0u);

    ByteSink out;
    ASSERT_TRUE(outer.Serialize(&out));
    ByteSourceSet reader, back;
    ASSERT_TRUE(reader.Init(out.Data(), out.Size()));
    ASSERT_TRUE(reader.TakeSet(&back));
    EXPECT_TRUE(reader.IsConsumed());
    for (uint32_t i = 0; i < kMaxStreams; ++i)
        EXPECT_TRUE(back.Stream(i).Empty());
}

// Here the count is 3, covering streams 0 to 2, followed by lengths 0, 0 and 3. The bytes "xyz" go
// to outer stream 2, and AppendSet empties the nested stream.
TEST(NestedSet, OnlyStreamTwoWritesThreeLengths)
{
    ByteSinkSet outer, nested;
    ASSERT_TRUE(nested.Stream(2).Write("xyz", 3));
    ASSERT_TRUE(outer.AppendSet(&nested));
    EXPECT_EQ(sinkBytes(outer.Stream(0)), (Bytes{3, 0, 0, 3}));
    EXPECT_EQ(sinkBytes(outer.Stream(2)), vntest::bytesOf("xyz"));
    EXPECT_EQ(nested.Stream(2).Size(), 0u);
}

// The outer set has three streams, and its stream 0 holds only the nested count. A count of 4 or
// 11 names streams the outer set cannot supply.
TEST(NestedSet, TakeRefusesMoreStreamsThanTheOuterSetHas)
{
    for (uint8_t announced : {4, 11}) {
        const Bytes bytes = concat({kVersion, {3, 1, 0, 0, announced}});
        ByteSourceSet outer, nested;
        ASSERT_TRUE(outer.Init(bytes.data(), bytes.size()));
        EXPECT_FALSE(outer.TakeSet(&nested)) << int(announced);
    }
}

TEST(NestedSet, TakeRefusesLengthsPastOuterStream)
{
    // Outer stream 0 holds n=2, lengths 1 and 5; outer stream 1 has only 2 bytes.
    const Bytes bytes = concat({kVersion, {2, 4, 2, 2, 1, 5, 'a', 'b', 'c'}});
    ByteSourceSet outer, nested;
    ASSERT_TRUE(outer.Init(bytes.data(), bytes.size()));
    // Nested stream 1 asks for 5 bytes while outer stream 1 holds only 'b' and 'c', so TakeSet
    // fails instead of reading past them.
    EXPECT_FALSE(outer.TakeSet(&nested));
}

// Three nested sets are appended one after another, and TakeSet must return them in the same
// order. Each set takes its count and lengths from outer stream 0 and its bytes from where the
// previous set's bytes ended. The second set lists only two streams, so its stream 2 reads as
// empty.
TEST(NestedSet, SeveralSetsFollowEachOtherInEveryStream)
{
    ByteSinkSet outer;
    outer.SetCount(3);
    const std::vector<std::vector<std::string>> sets = {{"a", "", "bc"}, {"", "d"}, {"efg", "h", "ij"}};
    for (const auto &streams : sets) {
        ByteSinkSet nested;
        for (size_t k = 0; k < streams.size(); ++k)
            ASSERT_TRUE(nested.Stream(uint32_t(k)).Write(streams[k].data(), streams[k].size()));
        ASSERT_TRUE(outer.AppendSet(&nested));
    }
    ByteSink out;
    ASSERT_TRUE(outer.Serialize(&out));

    ByteSourceSet reader;
    ASSERT_TRUE(reader.Init(out.Data(), out.Size()));
    for (const auto &streams : sets) {
        ByteSourceSet nested;
        ASSERT_TRUE(reader.TakeSet(&nested));
        for (size_t k = 0; k < 3; ++k) {
            const std::string expected = k < streams.size() ? streams[k] : "";
            const ByteSource &s = nested.Stream(uint32_t(k));
            EXPECT_EQ(std::string(s.Current(), s.End()), expected);
        }
    }
    EXPECT_TRUE(reader.IsConsumed());
}

TEST(NestedSet, AppendIntoTooFewOuterStreamsFails)
{
    ByteSinkSet outer, nested;
    outer.SetCount(2);
    ASSERT_TRUE(nested.Stream(4).Write("x", 1));
    // Nested stream 4 has content, but the outer set was cut to two streams, so there is no stream
    // to append it to.
    EXPECT_FALSE(outer.AppendSet(&nested));
}

// Random bytes must never make a reader step outside its input; the
// sanitized build turns any such read into a failure.
TEST(StreamSetRead, RandomAndTruncatedInputIsRejectedCleanly)
{
    ByteSinkSet inner;
    ASSERT_TRUE(inner.Stream(0).Write("hello", 5));
    ASSERT_TRUE(inner.Stream(1).WriteVarUInt32(123456));
    ByteSinkSet outer;
    ASSERT_TRUE(outer.AppendSet(&inner));
    ByteSink good;
    ASSERT_TRUE(outer.Serialize(&good));
    const Bytes valid(good.Data(), good.Data() + good.Size());

    auto exercise = [](const Bytes &bytes) {
        // Exact-size copies so that any over-read lands outside the allocation.
        std::vector<uint8_t> copy(bytes);
        ByteSourceSet set;
        if (!set.Init(copy.data(), copy.size()))
            return;
        ByteSourceSet nested;
        // At most four nested sets are taken and every stream is drained with varint reads, so
        // decoding runs over whatever the corrupt lengths admit.
        for (int i = 0; i < 4 && set.TakeSet(&nested); ++i) {
            for (uint32_t k = 0; k < kMaxStreams; ++k) {
                uint32_t v;
                while (nested.Stream(k).ReadVarUInt32(&v)) {
                }
            }
        }
        (void)set.IsConsumed();
    };
    // Every prefix of the valid serialization, from the empty one up to one byte short, is run
    // through the reader.
    for (size_t cut = 0; cut < valid.size(); ++cut)
        exercise(Bytes(valid.begin(), valid.begin() + cut));
    // Each seed also gives 0 to 39 bytes of noise, every second one placed behind the correct
    // version so that Init gets past the version check. It also gives a copy of the valid input
    // with one bit flipped at position seed % size.
    for (uint64_t seed = 0; seed < 3000; ++seed) {
        Bytes noise = vntest::randomBytes(seed % 40, seed);
        if (seed % 2)
            noise.insert(noise.begin(), kVersion.begin(), kVersion.end());
        exercise(noise);
        Bytes flipped = valid;
        flipped[seed % flipped.size()] ^= static_cast<uint8_t>(1u << (seed % 8));
        exercise(flipped);
    }
}

} // namespace

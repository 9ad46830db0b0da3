/*
 * Tests GrowableArray growth and failure rules. Tables of uint32_t start at 64 entries and tables
 * of bytes at 256, doubling as they grow, while Reserve and bulk appends can grow straight to the
 * count they need. Counts past kMaxCount are refused and leave the entries as they were, but a
 * failed Reserve or allocation empties the table and keeps it failed for good.
 * TableAllocationFailure sets a number of table allocations to fail and sets it back to zero in
 * its destructor, so the failure ends with its scope even if an assertion leaves early.
 */
#include "growablearray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace vnpatch;

namespace {

class TableAllocationFailure
{
public:
    explicit TableAllocationFailure(int count) { FailTableAllocationsForTesting(count); }
    ~TableAllocationFailure() { FailTableAllocationsForTesting(0); }
};

TEST(GrowableArray, EntryTableStartsAt64AndDoubles)
{
    GrowableArray<uint32_t> table;
    EXPECT_EQ(table.Capacity(), 0u);
    EXPECT_EQ(table.Data(), nullptr);
    std::vector<uint32_t> capacities;
    for (uint32_t i = 0; i < 300; ++i) {
        ASSERT_TRUE(table.Append(i * 3));
        if (capacities.empty() || capacities.back() != table.Capacity())
            capacities.push_back(table.Capacity());
    }
    // 300 entries pass 256, so the last capacity is 512.
    EXPECT_EQ(capacities, (std::vector<uint32_t>{64, 128, 256, 512}));
    ASSERT_EQ(table.Count(), 300u);
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_EQ(table[i], i * 3);
}

TEST(GrowableArray, ByteTableStartsAt256AndGrowsToFitARun)
{
    GrowableArray<uint8_t> bytes;
    ASSERT_TRUE(bytes.Append(7));
    EXPECT_EQ(bytes.Capacity(), 256u);
    std::vector<uint8_t> run(1000, 0xAB);
    ASSERT_TRUE(bytes.Append(run.data(), run.size()));
    // 1001 entries no longer fit in 512, and the capacity becomes 1024.
    EXPECT_EQ(bytes.Capacity(), 1024u);
    EXPECT_EQ(bytes.Count(), 1001u);
    EXPECT_EQ(bytes[0], 7);
    EXPECT_EQ(bytes[1000], 0xAB);
}

TEST(GrowableArray, ReserveTakesTheCountAtOnce)
{
    GrowableArray<uint32_t> small;
    ASSERT_TRUE(small.Reserve(3));
    EXPECT_EQ(small.Capacity(), 64u);
    GrowableArray<uint32_t> large;
    ASSERT_TRUE(large.Reserve(1000));
    // Large reservations are exact (1000, not 1024), while small ones still get the minimum
    // capacity.
    EXPECT_EQ(large.Capacity(), 1000u);
    GrowableArray<uint8_t> bytes;
    ASSERT_TRUE(bytes.Reserve(10));
    EXPECT_EQ(bytes.Capacity(), 256u);
}

TEST(GrowableArray, ReserveBeyondTheLimitFailsTheTable)
{
    GrowableArray<uint32_t> table;
    ASSERT_TRUE(table.Append(1));
    // Reserve past the limit does more than refuse: it fails the table and drops the entry already
    // there.
    EXPECT_FALSE(table.Reserve(0x40000000));
    EXPECT_TRUE(table.Failed());
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_FALSE(table.Append(2));
}

TEST(GrowableArray, AppendBeyondTheLimitIsRefusedAndKeepsTheEntries)
{
    // Only the count is looked at; the values are never read. The largest
    // count also wraps a 64-bit sum with the present count.
    const struct {
        const char *name;
        size_t n;
    } cases[] = {{"OnePastTheLimit", GrowableArray<uint32_t>::kMaxCount}, {"LargestCount", SIZE_MAX}};
    const uint32_t value = 0;
    for (const auto &c : cases) {
        GrowableArray<uint32_t> table;
        ASSERT_TRUE(table.Append(7));
        EXPECT_FALSE(table.Append(&value, c.n)) << c.name;
        // A refused count is not an allocation failure, so the table stays usable.
        EXPECT_FALSE(table.Failed()) << c.name;
        ASSERT_EQ(table.Count(), 1u) << c.name;
        EXPECT_EQ(table[0], 7u) << c.name;
        EXPECT_TRUE(table.Append(8)) << c.name;
    }
}

TEST(GrowableArray, FailedAllocationEmptiesTheTableForGood)
{
    GrowableArray<uint32_t> table;
    for (uint32_t i = 0; i < 64; ++i)
        ASSERT_TRUE(table.Append(i));
    {
        TableAllocationFailure failure(1);
        // The 65th entry needs the table to grow past 64, and that allocation is the one made to
        // fail.
        EXPECT_FALSE(table.Append(64));
    }
    EXPECT_TRUE(table.Failed());
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.Data(), nullptr);
    // Memory is back, but the table stays failed: a half-built table must
    // never pass for a complete one.
    EXPECT_FALSE(table.Append(65));
    EXPECT_FALSE(table.Reserve(10));
}

TEST(GrowableArray, DiscardSeesTheEntriesBeforeTheyAreLost)
{
    GrowableArray<int *> table;
    int a = 1, b = 2;
    ASSERT_TRUE(table.Append(&a));
    ASSERT_TRUE(table.Append(&b));
    for (int i = 2; i < 64; ++i)
        ASSERT_TRUE(table.Append(&a));
    std::vector<int *> seen;
    // The failure lasts to the end of the test, so the growth inside AppendOrDiscard fails.
    TableAllocationFailure failure(1);
    int *c = nullptr;
    // The callback receives all 64 entries before the table drops them, so owned pointers can be
    // freed.
    EXPECT_FALSE(table.AppendOrDiscard(&c, 1, [&](int **items, uint32_t count) { seen.assign(items, items + count); }));
    ASSERT_EQ(seen.size(), 64u);
    EXPECT_EQ(seen[1], &b);
    EXPECT_TRUE(table.Failed());
}

TEST(GrowableArray, MoveTransfersTheStorage)
{
    GrowableArray<uint32_t> a;
    ASSERT_TRUE(a.Append(5));
    GrowableArray<uint32_t> b(std::move(a));
    // The moved-from table is left empty.
    EXPECT_EQ(a.Count(), 0u);
    ASSERT_EQ(b.Count(), 1u);
    EXPECT_EQ(b[0], 5u);
    GrowableArray<uint32_t> c;
    c = std::move(b);
    EXPECT_EQ(c.Last(), 5u);
}

} // namespace

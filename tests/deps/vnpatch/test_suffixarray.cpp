/*
 * Checks vnpatch suffix sorting, and the transform built from the suffix order, against
 * brute-force references. NaiveSuffixArray sorts every start index by comparing whole suffixes,
 * and NaiveBwt derives the transform from that order. The tests compare BuildSuffixArray,
 * BuildIntSuffixArray, SuffixSort, BuildBwt and BuildIntBwt against these over random, periodic
 * and structured texts. Output arrays are pre-filled with -7 so that entries the builders never
 * write show up. FailingAllocator plugs into the SuffixSortAllocator hooks to count allocations,
 * fail a chosen one and confirm that every block is released.
 */
#include "suffixarray.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <set>
#include <string>
#include <vector>

using vnpatch::BuildBwt;
using vnpatch::BuildIntBwt;
using vnpatch::BuildIntSuffixArray;
using vnpatch::BuildSuffixArray;
using vnpatch::SuffixSortAllocator;

namespace {

// Sorts start indexes by comparing whole suffixes; a suffix that is a prefix of another sorts
// first. The comparisons make it quadratic or worse, so it is fit only for test sizes.
template <typename Sym>
std::vector<int32_t> NaiveSuffixArray(const std::vector<Sym> &text)
{
    std::vector<int32_t> sa(text.size());
    std::iota(sa.begin(), sa.end(), 0);
    std::sort(sa.begin(), sa.end(), [&](int32_t a, int32_t b) {
        return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b, text.end());
    });
    return sa;
}

// Transform with an implicit smallest end symbol, from the suffix array of
// text + end (the end symbol's row comes first).
template <typename Sym>
std::pair<std::vector<Sym>, int32_t> NaiveBwt(const std::vector<Sym> &text)
{
    const std::vector<int32_t> sa = NaiveSuffixArray(text);
    std::vector<Sym> out;
    int32_t primary = -1;
    // Row of the whole text + end: its preceding symbol is the end symbol.
    out.push_back(text.back());
    for (size_t i = 0; i < sa.size(); ++i) {
        // The full text has no symbol before it, so its row gives the primary index, shifted by
        // one for the end row in front. For "banana" the order 5, 3, 1, 0, 4, 2 yields 'a' (the
        // end row), 'n', 'n', 'b', then index 0 sets primary to 4, then 'a', 'a': "annbaa".
        if (sa[i] == 0)
            primary = static_cast<int32_t>(i + 1);
        else
            out.push_back(text[sa[i] - 1]);
    }
    return {out, primary};
}

std::vector<uint8_t> Text(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<int32_t> Sa(const std::vector<uint8_t> &text)
{
    // -7 marks unwritten entries, since a valid suffix array holds only 0 to n - 1.
    std::vector<int32_t> sa(text.size(), -7);
    EXPECT_EQ(BuildSuffixArray(text.data(), sa.data(), static_cast<int32_t>(text.size())), 0);
    return sa;
}

TEST(SuffixArray, KnownVectors)
{
    // "ab" is a prefix of "abab", so in "abababab" the shorter suffixes come first: 6, 4, 2, 0,
    // then the suffixes starting with 'b': 7, 5, 3, 1. A run of one symbol sorts from shortest to
    // longest, so 999 down to 0.
    EXPECT_EQ(Sa(Text("banana")), (std::vector<int32_t>{5, 3, 1, 0, 4, 2}));
    EXPECT_EQ(Sa(Text("abababab")), (std::vector<int32_t>{6, 4, 2, 0, 7, 5, 3, 1}));

    std::vector<int32_t> descending(1000);
    std::iota(descending.rbegin(), descending.rend(), 0);
    EXPECT_EQ(Sa(std::vector<uint8_t>(1000, 'x')), descending);
}

TEST(SuffixArray, TrivialLengthsAndBadArguments)
{
    const uint8_t text[] = {'q'};
    int32_t sa[2] = {-7, -7};
    // n = 0 writes nothing and n = 1 writes only sa[0]. Null pointers, a negative length and an
    // alphabet size of 0 return -1 without touching the output.
    EXPECT_EQ(BuildSuffixArray(text, sa, 0), 0);
    EXPECT_EQ(sa[0], -7);
    EXPECT_EQ(BuildSuffixArray(text, sa, 1), 0);
    EXPECT_EQ(sa[0], 0);
    EXPECT_EQ(sa[1], -7);

    sa[0] = -7;
    EXPECT_EQ(BuildSuffixArray(nullptr, sa, 1), -1);
    EXPECT_EQ(BuildSuffixArray(text, nullptr, 1), -1);
    EXPECT_EQ(BuildSuffixArray(text, sa, -1), -1);
    const int32_t itext[] = {0, 1};
    EXPECT_EQ(BuildIntSuffixArray(itext, sa, 2, 0), -1);
    EXPECT_EQ(sa[0], -7);
}

// Random texts over alphabets from 1 to 256 symbols, in lengths that reach
// both the comparison naming and the marker naming, and several recursion
// levels (small alphabets give long runs and repeated LMS substrings).
TEST(SuffixArray, ByteTextsMatchNaiveSort)
{
    const unsigned alphabets[] = {1, 2, 3, 4, 16, 200, 256};
    const size_t lengths[] = {2, 3, 5, 17, 100, 511, 4096, 20000};
    uint64_t seed = 1;
    for (unsigned alphabet : alphabets) {
        for (size_t length : lengths) {
            const vntest::Bytes text = vntest::randomBytes(length, seed++, alphabet);
            EXPECT_EQ(Sa(text), NaiveSuffixArray(text)) << "alphabet " << alphabet << ", length " << length;
        }
    }
}

TEST(SuffixArray, StructuredTextsMatchNaiveSort)
{
    std::vector<std::vector<uint8_t>> texts;
    // Periodic texts with periods that force deep recursion.
    for (size_t period : {2, 3, 7, 64}) {
        std::vector<uint8_t> t;
        for (size_t i = 0; i < 5000; ++i)
            t.push_back(static_cast<uint8_t>((i % period) * 37));
        texts.push_back(t);
    }
    // Fibonacci word: every level of recursion sees repetitions again.
    std::string a = "a", b = "ab";
    // Each step appends the previous word, so the length follows the Fibonacci numbers until it
    // passes 10000.
    while (b.size() < 10000) {
        std::string next = b + a;
        a = b;
        b = next;
    }
    texts.push_back(Text(b));
    // Descending and ascending runs with a random tail.
    std::vector<uint8_t> runs;
    // 255 - i % 256 gives runs that descend from 255 to 0 and repeat; the tail then adds 500
    // random symbols from a three-symbol alphabet.
    for (int i = 0; i < 3000; ++i)
        runs.push_back(static_cast<uint8_t>(255 - (i % 256)));
    vntest::Bytes tail = vntest::randomBytes(500, 99, 3);
    runs.insert(runs.end(), tail.begin(), tail.end());
    texts.push_back(runs);

    for (const auto &text : texts)
        EXPECT_EQ(Sa(text), NaiveSuffixArray(text)) << "length " << text.size();
}

TEST(SuffixArray, IntegerTextsMatchNaiveSort)
{
    // Alphabet sizes on both sides of the placement limits for the count
    // and bucket arrays (256, 1024) and of the marker condition n / k >= 2.
    const int32_t alphabets[] = {1, 2, 5, 300, 1500, 3000};
    const size_t lengths[] = {2, 9, 1000, 5000};
    uint64_t state = 12345;
    for (int32_t k : alphabets) {
        for (size_t length : lengths) {
            std::vector<int32_t> text(length);
            for (auto &symbol : text) {
                // Xorshift steps with shifts 13, 7 and 17 give the same sequence from the seed
                // 12345 on every run.
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                // Skewed towards small symbols so that repeats occur.
                const uint64_t r = state % static_cast<uint64_t>(k);
                // When bits 40 and 41 of the state are both zero (one draw in four), the symbol
                // ranges over the whole alphabet. Otherwise it is cut to 0..k/8, for example
                // 0..187 for k = 1500.
                symbol = static_cast<int32_t>((state >> 40) % 4 == 0 ? r : r % (1 + k / 8));
            }
            std::vector<int32_t> sa(length, -7);
            ASSERT_EQ(BuildIntSuffixArray(text.data(), sa.data(), static_cast<int32_t>(length), k), 0);
            EXPECT_EQ(sa, NaiveSuffixArray(text)) << "alphabet " << k << ", length " << length;
        }
    }
}

TEST(SuffixArray, CoreUsesFreeSpaceBehindTheOutput)
{
    // With free space, the count and bucket arrays and markers may lie
    // behind the n entries; the result must be the same.
    for (int32_t k : {3, 256, 600, 2000}) {
        std::vector<int32_t> text(4000);
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<int32_t>((i * i + i / 3) % static_cast<size_t>(k));
        const std::vector<int32_t> expected = NaiveSuffixArray(text);
        // Free space runs from none to six times the alphabet size, with k - 1 just below k. Only
        // the first n entries are compared, so whatever the sorter leaves in the free tail is
        // ignored.
        for (int32_t fs : {0, k - 1, k, 2 * k, 4 * k, 6 * k}) {
            std::vector<int32_t> sa(text.size() + static_cast<size_t>(fs), -7);
            ASSERT_EQ(vnpatch::SuffixSort(text.data(), sa.data(), fs, static_cast<int32_t>(text.size()), k, 4,
                                          false),
                      0);
            EXPECT_EQ(std::vector<int32_t>(sa.begin(), sa.begin() + static_cast<long>(text.size())), expected)
                << "alphabet " << k << ", free space " << fs;
        }
    }
}

TEST(SuffixArray, TransformOfBytesAndIntegers)
{
    const std::vector<uint8_t> banana = Text("banana");
    std::vector<uint8_t> out(6);
    std::vector<int32_t> work(6);
    // BuildBwt returns the primary index, 4 for "banana" as NaiveBwt gives. A one-symbol text
    // returns 1 and an empty one returns 0.
    EXPECT_EQ(BuildBwt(banana.data(), out.data(), work.data(), 6), 4);
    EXPECT_EQ(std::string(out.begin(), out.end()), "annbaa");

    uint8_t single = 'z', singleOut = 0;
    int32_t singleWork = 0;
    EXPECT_EQ(BuildBwt(&single, &singleOut, &singleWork, 1), 1);
    EXPECT_EQ(singleOut, 'z');
    EXPECT_EQ(BuildBwt(&single, &singleOut, &singleWork, 0), 0);

    for (unsigned alphabet : {2u, 4u, 256u}) {
        const vntest::Bytes text = vntest::randomBytes(3000, alphabet, alphabet);
        std::vector<uint8_t> bwt(text.size());
        std::vector<int32_t> a(text.size());
        const int32_t primary = BuildBwt(text.data(), bwt.data(), a.data(), static_cast<int32_t>(text.size()));
        const auto expected = NaiveBwt(text);
        EXPECT_EQ(primary, expected.second);
        EXPECT_EQ(bwt, expected.first);

        // The same text widened to integers with alphabet 256 must give the identical transform
        // and primary; the work array a is reused.
        std::vector<int32_t> itext(text.begin(), text.end());
        std::vector<int32_t> ibwt(text.size());
        EXPECT_EQ(BuildIntBwt(itext.data(), ibwt.data(), a.data(), static_cast<int32_t>(text.size()), 256),
                  expected.second);
        EXPECT_EQ(ibwt, std::vector<int32_t>(expected.first.begin(), expected.first.end()));
    }
}

// Fails the allocation with the given number and tracks what is live.
struct FailingAllocator {
    // Zero-based index of the allocation to fail; -1 never fails.
    int failAt = -1;
    int calls = 0;
    std::set<void *> live;

    static void *Allocate(void *context, size_t bytes)
    {
        auto *self = static_cast<FailingAllocator *>(context);
        // The count rises for the failing call too, so failAt numbers every request, not just the
        // successful ones.
        if (self->calls++ == self->failAt)
            return nullptr;
        void *p = std::malloc(bytes);
        self->live.insert(p);
        return p;
    }
    static void Release(void *context, void *memory)
    {
        auto *self = static_cast<FailingAllocator *>(context);
        // Each release must match a live block exactly once; a double or unknown release fails the
        // test.
        EXPECT_EQ(self->live.erase(memory), 1u);
        std::free(memory);
    }
    // Passes this object as the context that the static hooks cast back.
    SuffixSortAllocator Hooks() { return {Allocate, Release, this}; }
};

TEST(SuffixArray, EveryFailedAllocationGivesMinusTwoAndLeaksNothing)
{
    struct Case {
        const char *name;
        std::vector<int32_t> text;
        int32_t alphabet;
    };
    std::vector<Case> cases;
    // Byte texts: markers allocated, then recursion with a small alphabet.
    const vntest::Bytes periodic = Text(std::string(2000, 'a') + "b" + std::string(300, 'a'));
    cases.push_back({"periodic bytes", std::vector<int32_t>(periodic.begin(), periodic.end()), 256});
    const vntest::Bytes binary = vntest::randomBytes(3000, 5, 2);
    cases.push_back({"random binary", std::vector<int32_t>(binary.begin(), binary.end()), 256});
    // Integer text with a large alphabet: counts and buckets share one array.
    std::vector<int32_t> wide(5000);
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<int32_t>((i * 7) % 40 + (i % 3 == 0 ? 1000 : 0));
    cases.push_back({"wide alphabet", wide, 2000});

    for (const Case &c : cases) {
        const std::vector<int32_t> expected = NaiveSuffixArray(c.text);
        const int32_t n = static_cast<int32_t>(c.text.size());
        // Alphabet 256 selects the byte builder on a narrowed copy of the text; the other cases go
        // through the integer builder.
        const bool bytes = c.alphabet == 256;
        std::vector<uint8_t> byteText(c.text.begin(), c.text.end());
        auto run = [&](FailingAllocator &allocator, std::vector<int32_t> &sa) {
            const SuffixSortAllocator hooks = allocator.Hooks();
            return bytes ? BuildSuffixArray(byteText.data(), sa.data(), n, &hooks)
                         : BuildIntSuffixArray(c.text.data(), sa.data(), n, c.alphabet, &hooks);
        };

        // A run with no failures counts the allocations. Each one is then failed in turn, and
        // every such run must return -2 and release all it took.
        FailingAllocator counting;
        std::vector<int32_t> sa(c.text.size());
        ASSERT_EQ(run(counting, sa), 0) << c.name;
        EXPECT_EQ(sa, expected) << c.name;
        EXPECT_TRUE(counting.live.empty()) << c.name;
        EXPECT_GE(counting.calls, 2) << c.name;

        for (int failAt = 0; failAt < counting.calls; ++failAt) {
            FailingAllocator failing;
            failing.failAt = failAt;
            EXPECT_EQ(run(failing, sa), -2) << c.name << ", allocation " << failAt;
            EXPECT_TRUE(failing.live.empty()) << c.name << ", allocation " << failAt;
        }
    }
}

} // namespace

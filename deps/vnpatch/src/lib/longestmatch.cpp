#include "longestmatch.h"

#include "binarydiff.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vnpatch {

namespace {

// Levels of the probe table: at most 2^20 nodes of 16 bytes (16 MiB), which
// stay in the cache far better than the index and the old data they stand
// for; and at most one node per eight old bytes, so that the table never
// takes more than half the index's memory.
constexpr int kMaxTableDepth = 20;
constexpr int64_t kOldBytesPerNode = 8;

int32_t CommonPrefix(const uint8_t *a, const uint8_t *b, int32_t limit)
{
    int32_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight bytes at a time; the lowest differing bit of the two words
    // lies in the first differing byte.
    while (i + 8 <= limit) {
        uint64_t wa, wb;
        std::memcpy(&wa, a + i, 8);
        std::memcpy(&wb, b + i, 8);
        if (wa != wb)
            return i + __builtin_ctzll(wa ^ wb) / 8;
        i += 8;
    }
#endif
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

// The first eight bytes as a big-endian number, zero-padded, so that
// comparing two such numbers compares the bytes in order.
uint64_t LoadPrefix(const uint8_t *bytes, int32_t length)
{
    uint64_t value = 0;
    const int32_t n = std::min(length, 8);
    for (int32_t i = 0; i < 8; ++i)
        value = value << 8 | (i < n ? bytes[i] : 0);
    return value;
}

// One probe of the search: the common prefix of the new bytes with the
// suffix at `suffix`, knowing that the first `known` bytes are equal, and
// whether the suffix compares smaller over the shorter of the two lengths.
inline bool ProbeIsSmaller(const uint8_t *oldData, int32_t oldLength, int32_t suffix, const uint8_t *newData,
                           int32_t newLength, int32_t known, int32_t *common)
{
    const int32_t limit = std::min(oldLength - suffix, newLength);
    const int32_t l = known + CommonPrefix(oldData + suffix + known, newData + known, limit - known);
    *common = l;
    return l < limit && oldData[suffix + l] < newData[l];
}

// The plain search from (lo, hi) with known common lengths at both ends.
int32_t SearchFrom(const int32_t *index, const uint8_t *oldData, int32_t oldLength, const uint8_t *newData,
                   int32_t newLength, int32_t lo, int32_t hi, int32_t atLo, int32_t atHi, int32_t *oldPosition)
{
    while (hi - lo > 1) {
        const int32_t mid = lo + (hi - lo) / 2;
        // Each probe waits for memory twice: for its index entry and for the
        // old bytes it points to. While this probe compares, fetch the old
        // bytes of both possible next probes and the index entries of the
        // four after them.
        const int32_t left = lo + (mid - lo) / 2;
        const int32_t right = mid + (hi - mid) / 2;
        __builtin_prefetch(index + lo + (left - lo) / 2);
        __builtin_prefetch(index + left + (mid - left) / 2);
        __builtin_prefetch(index + mid + (right - mid) / 2);
        __builtin_prefetch(index + right + (hi - right) / 2);
        const int32_t known = std::min(atLo, atHi);
        __builtin_prefetch(oldData + std::min<int64_t>(int64_t{index[left]} + known, oldLength));
        __builtin_prefetch(oldData + std::min<int64_t>(int64_t{index[right]} + known, oldLength));
        int32_t common;
        if (ProbeIsSmaller(oldData, oldLength, index[mid], newData, newLength, known, &common)) {
            lo = mid;
            atLo = common;
        } else {
            hi = mid;
            atHi = common;
        }
    }
    // The known lengths are exact where a probe set them and lower bounds at
    // the range's original ends; finish the count from there.
    const int32_t lowSuffix = index[lo];
    atLo += CommonPrefix(oldData + lowSuffix + atLo, newData + atLo,
                         std::min(oldLength - lowSuffix, newLength) - atLo);
    const int32_t highSuffix = index[hi];
    atHi += CommonPrefix(oldData + highSuffix + atHi, newData + atHi,
                         std::min(oldLength - highSuffix, newLength) - atHi);
    if (atLo > atHi) {
        *oldPosition = lowSuffix;
        return atLo;
    }
    *oldPosition = highSuffix;
    return atHi;
}

} // namespace

int32_t FindLongestMatch(const int32_t *index, const uint8_t *oldData, int32_t oldLength, const uint8_t *newData,
                         int32_t newLength, int32_t lo, int32_t hi, int32_t *oldPosition)
{
    return SearchFrom(index, oldData, oldLength, newData, newLength, lo, hi, 0, 0, oldPosition);
}

LongestMatchFinder::LongestMatchFinder(const int32_t *index, const uint8_t *oldData, int32_t oldLength)
    : m_index(index)
    , m_old(oldData)
    , m_oldLength(oldLength)
{
    while (m_depth < kMaxTableDepth && (int64_t{1} << (m_depth + 1)) * kOldBytesPerNode <= oldLength)
        ++m_depth;
    if (m_depth == 0)
        return;
    // Aligned so that each group of four siblings' children fills one
    // cache line.
    void *storage = nullptr;
    if (posix_memalign(&storage, 64, sizeof(Node) << m_depth) != 0)
        return;
    m_nodes.reset(static_cast<Node *>(storage));
    m_nodeMask = (size_t{1} << m_depth) - 1;
    Fill(1, 0, oldLength, 0);
}

void LongestMatchFinder::Fill(uint32_t node, int32_t lo, int32_t hi, int depth)
{
    if (depth == m_depth || hi - lo <= 1)
        return;
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t suffix = m_index[mid];
    const int32_t length = m_oldLength - suffix;
    m_nodes.get()[node] = {LoadPrefix(m_old + suffix, length), suffix, std::min(length, 8)};
    Fill(2 * node, lo, mid, depth + 1);
    Fill(2 * node + 1, mid, hi, depth + 1);
}

int32_t LongestMatchFinder::Find(const uint8_t *newData, int32_t newLength, int32_t *oldPosition) const
{
    int32_t lo = 0, hi = m_oldLength;
    int32_t atLo = 0, atHi = 0;
    if (m_nodes) {
        const uint64_t key = LoadPrefix(newData, newLength);
        const int32_t keyLength = std::min(newLength, 8);
        uint32_t node = 1;
        for (int depth = 0; depth < m_depth && hi - lo > 1; ++depth) {
            // The four nodes two levels down share one cache line.
            __builtin_prefetch(&m_nodes.get()[(4 * static_cast<size_t>(node)) & m_nodeMask]);
            const Node &probe = m_nodes.get()[node];
            const int32_t mid = lo + (hi - lo) / 2;
            const uint64_t difference = probe.prefix ^ key;
            const int32_t first = difference ? __builtin_clzll(difference) / 8 : 8;
            const int32_t limit = std::min(probe.length, keyLength);
            int32_t common;
            bool smaller;
            if (first < limit) {
                common = first;
                smaller = probe.prefix < key;
            } else if (limit < 8) {
                // One side ends within the table's bytes, equal so far.
                common = limit;
                smaller = false;
            } else {
                smaller = ProbeIsSmaller(m_old, m_oldLength, probe.suffix, newData, newLength,
                                         std::max(8, std::min(atLo, atHi)), &common);
            }
            if (smaller) {
                lo = mid;
                atLo = common;
                node = 2 * node + 1;
            } else {
                hi = mid;
                atHi = common;
                node = 2 * node;
            }
        }
    }
    return SearchFrom(m_index, m_old, m_oldLength, newData, newLength, lo, hi, atLo, atHi, oldPosition);
}

} // namespace vnpatch

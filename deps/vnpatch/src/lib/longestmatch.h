// The longest-match lookup of the binary diff writer (FindLongestMatch): a binary search of the
// suffix index for the longest common prefix of the new bytes with a suffix
// of the old data.
//
// The diff's bytes depend on which of two equally long matches the search
// reports, and the search's path decides that (a suffix that is a prefix of
// the new bytes compares as "not smaller", so the probe results are not
// monotone over the index). Both forms here therefore visit exactly the
// probes of the plain search, in the same order, and only make each probe
// cheaper:
// - the bytes that the suffixes at both ends of the range share with the new
//   bytes are shared by every suffix between them, so a probe compares from
//   the smaller of the two known common lengths on;
// - LongestMatchFinder keeps the first probes of every search, which are
//   the same for all searches over the whole index, in a small table with
//   the first eight bytes of each probed suffix, so that they cost no cache
//   miss in the index or the old data.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace vnpatch {

// FindLongestMatch (binarydiff.h) is the search over any range of the
// index. The finder searches over the whole index (lo = 0, hi = old
// length), as the diff writer does for every probe.
class LongestMatchFinder
{
public:
    // The index (old length + 1 entries, index[0] = old length) and the old
    // data must outlive the finder.
    LongestMatchFinder(const int32_t *index, const uint8_t *oldData, int32_t oldLength);
    // Without memory for the probe table, Find still works, only slower.
    int32_t Find(const uint8_t *newData, int32_t newLength, int32_t *oldPosition) const;

private:
    struct Node {
        uint64_t prefix;   // the suffix's first eight bytes, big-endian, zero-padded
        int32_t suffix;    // where it starts in the old data
        int32_t length;    // its length, at most 8 counted
    };
    void Fill(uint32_t node, int32_t lo, int32_t hi, int depth);

    const int32_t *m_index;
    const uint8_t *m_old;
    int32_t m_oldLength;
    int m_depth = 0;
    struct FreeNodes {
        void operator()(Node *nodes) const { std::free(nodes); }
    };
    std::unique_ptr<Node, FreeNodes> m_nodes; // node i has children 2i and 2i + 1; node 0 unused
    size_t m_nodeMask = 0;
};

} // namespace vnpatch

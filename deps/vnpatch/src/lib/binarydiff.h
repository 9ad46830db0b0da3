// The VNDIFF10 binary diff: control triples (x, y, z), byte-wise
// differences against stretches of the old data, and extra bytes.
//
//   [magic "VNDIFF10", varint32 checksum of the new data]   only with header
//   method byte (0 raw, 1 three LZMA2 blocks, 2 one LZMA2 block of a raw body)
//   varint32 new size
//   body: [varint32 control, diff and extra lengths] three streams
//
// Each triple adds x diff bytes to the x old bytes at the old position,
// copies y extra bytes, then moves the old position by x + z.
#pragma once

#include "streams.h"

#include <cstdint>

namespace vnpatch {

enum BinaryDiffMethod {
    kDiffMethodRaw = 0,
    kDiffMethodLzma2Streams = 1,
    kDiffMethodLzma2Body = 2,
};

// Applies the diff at `diff`'s position (advancing it past the diff) to the
// old bytes [old.Current(), old.End()) and appends the new data to `out`.
bool ApplyBinaryDiff(const ByteSource &oldData, ByteSource *diff, ByteSink *out, bool withHeader);

// Old data in two parts, the second following the first.
struct OldDataParts {
    const uint8_t *first = nullptr;
    size_t firstLength = 0;
    const uint8_t *second = nullptr;
    size_t secondLength = 0;
};

// ApplyBinaryDiff over old data in two parts. With `releaseUsed` the whole
// pages of the diff's streams are given back to the system as they are
// used: only for a diff in a private buffer that nothing reads again.
bool ApplyBinaryDiffParts(const OldDataParts &oldData, ByteSource *diff, ByteSink *out, bool withHeader,
                          bool releaseUsed);

// Diffs the bytes from each source's position to its end, advances both
// sources to their ends and appends the diff to `out`. `method` is a
// BinaryDiffMethod.
bool CreateBinaryDiff(ByteSource *oldData, ByteSource *newData, ByteSink *out, bool withHeader, int method);

// Binary search of the suffix index (index[0] = oldLength for the empty
// suffix, then the suffix array of the old data) for the longest common
// prefix of the new bytes with an old suffix, within index[lo..hi]. Returns
// the length; *oldPosition receives where that suffix starts. On equal
// lengths at both ends of the final range the upper end wins.
int32_t FindLongestMatch(const int32_t *index, const uint8_t *oldData, int32_t oldLength, const uint8_t *newData,
                         int32_t newLength, int32_t lo, int32_t hi, int32_t *oldPosition);

} // namespace vnpatch

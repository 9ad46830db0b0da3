#include "binarydiff.h"

#include "checksum.h"
#include "longestmatch.h"
#include "lzmaio.h"
#include "mappedfile.h"
#include "patchlog.h"
#include "suffixarray.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <system_error>
#include <thread>

namespace vnpatch {

namespace {

constexpr uint8_t kMagic[8] = {'V', 'N', 'D', 'I', 'F', 'F', '1', '0'};
// The writer works in signed 32-bit positions.
constexpr uint64_t kMaxWriterInput = 0x7FFFFFFF;

struct DiffStreams {
    ByteSource control;
    ByteSource diff;
    ByteSource extra;
};

// A method-0 body: three lengths, then the three streams back to back.
bool SplitRawBody(ByteSource *body, DiffStreams *streams)
{
    uint32_t controlLength, diffLength, extraLength;
    if (!body->ReadVarUInt32(&controlLength) || !body->ReadVarUInt32(&diffLength)
        || !body->ReadVarUInt32(&extraLength))
        return false;
    const uint64_t total = static_cast<uint64_t>(controlLength) + diffLength + extraLength;
    if (total > body->Remaining())
        return false;
    return body->TakeBytes(controlLength, &streams->control) && body->TakeBytes(diffLength, &streams->diff)
        && body->TakeBytes(extraLength, &streams->extra);
}

// Makes room for n more bytes behind the sink's content; the reader has
// reserved the whole new size already, so this only grows in odd cases.
uint8_t *AppendSpace(ByteSink *out, size_t n)
{
    if (out->Failed())
        return nullptr;
    if (static_cast<uint64_t>(out->Capacity()) - out->Size() < n
        && !out->Reserve(static_cast<uint64_t>(out->Size()) + n))
        return nullptr;
    return out->MutableData() + out->Size();
}

// Gives back the pages of a stream that the triples have used, a few
// megabytes at a time.
class UsedPages
{
public:
    UsedPages(const ByteSource &stream, bool enabled)
        : m_released(stream.Current())
        , m_enabled(enabled)
    {
    }
    void Update(const ByteSource &stream)
    {
        if (m_enabled && static_cast<size_t>(stream.Current() - m_released) >= kStep) {
            ReleasePages(m_released, static_cast<size_t>(stream.Current() - m_released));
            m_released = stream.Current();
        }
    }

private:
    static constexpr size_t kStep = 4u << 20;
    const uint8_t *m_released;
    bool m_enabled;
};

// Adds x diff bytes to the x old bytes at the old position, which may
// start in the first part and end in the second.
void AddOldBytes(const OldDataParts &old, uint64_t position, const uint8_t *delta, uint64_t x, uint8_t *destination)
{
    while (x) {
        const bool inFirst = position < old.firstLength;
        const uint8_t *source = inFirst ? old.first + position : old.second + (position - old.firstLength);
        const uint64_t available = inFirst ? old.firstLength - position : old.firstLength + old.secondLength - position;
        const uint64_t n = std::min(x, available);
        for (uint64_t k = 0; k < n; ++k)
            destination[k] = static_cast<uint8_t>(delta[k] + source[k]);
        position += n;
        delta += n;
        destination += n;
        x -= n;
    }
}

// Runs the control triples. Every control value comes from the file, so
// positions and sums are kept in 64 bits and checked before use.
bool ApplyTriples(const OldDataParts &old, DiffStreams *streams, uint32_t newSize, ByteSink *out, bool releaseUsed)
{
    const uint64_t oldLength = static_cast<uint64_t>(old.firstLength) + old.secondLength;
    // Every output byte comes from the diff or the extra stream, so a new
    // size beyond both together cannot be reached: reserving it would only
    // let a corrupt diff claim up to 4 GiB. A failed reservation leaves the
    // sink failed; the first append fails.
    const uint64_t reachable = static_cast<uint64_t>(streams->diff.Remaining()) + streams->extra.Remaining();
    out->Reserve(static_cast<uint64_t>(out->Size()) + std::min<uint64_t>(newSize, reachable));

    UsedPages diffPages(streams->diff, releaseUsed);
    UsedPages extraPages(streams->extra, releaseUsed);
    uint64_t produced = 0;
    int64_t oldPosition = 0;
    while (produced < newSize) {
        int32_t x, y, z;
        if (!streams->control.ReadVarSInt32(&x) || !streams->control.ReadVarSInt32(&y)
            || !streams->control.ReadVarSInt32(&z)) {
            VN_LOG_ERROR << "Corrupt patch reading control";
            return false;
        }
        if (x < 0 || y < 0)
            return false;
        const uint64_t copyLength = static_cast<uint64_t>(x);
        if (copyLength > streams->diff.Remaining() || copyLength > newSize - produced)
            return false;
        if (oldPosition < 0 || static_cast<uint64_t>(oldPosition) + copyLength > oldLength)
            return false;

        if (copyLength) {
            uint8_t *destination = AppendSpace(out, copyLength);
            if (!destination)
                return false;
            AddOldBytes(old, static_cast<uint64_t>(oldPosition), streams->diff.Current(), copyLength, destination);
            out->Commit(copyLength);
            streams->diff.Skip(copyLength);
            diffPages.Update(streams->diff);
        }
        produced += copyLength;

        const uint64_t extraLength = static_cast<uint64_t>(y);
        if (produced + extraLength > newSize) {
            VN_LOG_ERROR << "Corrupt patch";
            return false;
        }
        if (extraLength > streams->extra.Remaining())
            return false;
        if (extraLength) {
            if (!out->Write(streams->extra.Current(), extraLength))
                return false;
            streams->extra.Skip(extraLength);
            extraPages.Update(streams->extra);
        }
        produced += extraLength;

        // Within [-2^31, oldLength + 2^32): checked at the next triple.
        oldPosition += static_cast<int64_t>(x) + z;
    }
    return true;
}

} // namespace

bool ApplyBinaryDiff(const ByteSource &oldData, ByteSource *diff, ByteSink *out, bool withHeader)
{
    OldDataParts parts;
    parts.first = oldData.Current();
    parts.firstLength = oldData.Remaining();
    return ApplyBinaryDiffParts(parts, diff, out, withHeader, false);
}

bool ApplyBinaryDiffParts(const OldDataParts &oldData, ByteSource *diff, ByteSink *out, bool withHeader,
                          bool releaseUsed)
{
    ByteSource cursor = *diff;
    uint32_t storedChecksum = 0;
    if (withHeader) {
        uint8_t magic[sizeof kMagic];
        if (!cursor.Read(magic, sizeof magic))
            return false;
        if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
            VN_LOG_ERROR << "Corrupt patch header";
            return false;
        }
        if (!cursor.ReadVarUInt32(&storedChecksum)) {
            VN_LOG_ERROR << "Could not read crc";
            return false;
        }
    }
    uint8_t method;
    if (!cursor.Read(&method, 1))
        return false;
    if (method > kDiffMethodLzma2Body) {
        VN_LOG_ERROR << "Invalid compression method";
        return false;
    }
    uint32_t newSize;
    if (!cursor.ReadVarUInt32(&newSize))
        return false;

    DiffStreams streams;
    // Decoded streams of methods 1 and 2 live here while the diff applies.
    // None of them legitimately outgrows the new data, so they share the
    // output's limit.
    ByteSink decoded[3];
    for (ByteSink &sink : decoded)
        sink.SetLimit(out->Limit());
    switch (method) {
    case kDiffMethodRaw:
        if (!SplitRawBody(&cursor, &streams))
            return false;
        break;
    case kDiffMethodLzma2Streams:
        for (ByteSink &sink : decoded) {
            if (!cursor.ReadLzma2Block(&sink))
                return false;
        }
        streams.control.InitFromSink(decoded[0]);
        streams.diff.InitFromSink(decoded[1]);
        streams.extra.InitFromSink(decoded[2]);
        break;
    case kDiffMethodLzma2Body: {
        if (!cursor.ReadLzma2Block(&decoded[0]))
            return false;
        ByteSource body;
        body.InitFromSink(decoded[0]);
        if (!SplitRawBody(&body, &streams))
            return false;
        break;
    }
    }
    *diff = cursor;

    const uint32_t startSize = out->Size();
    if (!ApplyTriples(oldData, &streams, newSize, out, releaseUsed))
        return false;

    if (withHeader && ComputeChecksum(out->Data() + startSize, out->Size() - startSize) != storedChecksum) {
        VN_LOG_ERROR << "crc mismatch";
        return false;
    }
    return true;
}

namespace {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
MallocPtr<T> AllocateArray(uint64_t count)
{
    return MallocPtr<T>(static_cast<T *>(std::malloc(static_cast<size_t>(count) * sizeof(T))));
}

struct ScanOutput {
    uint8_t *diff;
    int32_t diffLength = 0;
    uint8_t *extra;
    int32_t extraLength = 0;
    ByteSink control;
};

// The match scan: walks the new data, finds for each stretch the longest
// match in the old data, and emits a triple whenever the match is not just
// the continuation of the previous one (the old bytes at the same offset
// would give as many equal bytes). Each triple's stretch is extended forward
// and backward over approximately matching bytes.
bool ScanMatches(const LongestMatchFinder &finder, const uint8_t *oldBytes, int32_t oldLength, const uint8_t *newBytes,
                 int32_t newLength, ScanOutput *result)
{
    int32_t scan = 0, len = 0, pos = 0;
    int32_t lastScan = 0, lastPos = 0, lastOffset = 0;
    const auto oldMatchesAt = [&](int32_t newIndex) {
        const int64_t oldIndex = static_cast<int64_t>(newIndex) + lastOffset;
        return oldIndex >= 0 && oldIndex < oldLength && oldBytes[oldIndex] == newBytes[newIndex];
    };

    while (scan < newLength) {
        int32_t oldScore = 0;
        scan += len;
        int32_t counted = scan;
        for (; scan < newLength; ++scan) {
            len = finder.Find(newBytes + scan, newLength - scan, &pos);
            for (; counted < scan + len; ++counted) {
                if (oldMatchesAt(counted))
                    ++oldScore;
            }
            // A long match is taken even when the old offset nearly keeps
            // up, so that long runs do not cost a search per byte.
            if ((len == oldScore && len != 0) || len > oldScore + 8 || (oldScore < len && len > 10240))
                break;
            if (oldMatchesAt(scan))
                --oldScore;
        }

        if (len == oldScore && scan != newLength)
            continue;

        int32_t lenf = 0;
        {
            int32_t s = 0, best = 0;
            for (int32_t i = 0; lastScan + i < scan && lastPos + i < oldLength;) {
                if (oldBytes[lastPos + i] == newBytes[lastScan + i])
                    ++s;
                ++i;
                if (s * 2 - i > best * 2 - lenf) {
                    best = s;
                    lenf = i;
                }
            }
        }

        int32_t lenb = 0;
        if (scan < newLength) {
            int32_t s = 0, best = 0;
            for (int32_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
                if (oldBytes[pos - i] == newBytes[scan - i])
                    ++s;
                if (s * 2 - i > best * 2 - lenb) {
                    best = s;
                    lenb = i;
                }
            }
        }

        if (lastScan + lenf > scan - lenb) {
            const int32_t overlap = (lastScan + lenf) - (scan - lenb);
            int32_t s = 0, best = 0, lens = 0;
            for (int32_t i = 0; i < overlap; ++i) {
                if (newBytes[lastScan + lenf - overlap + i] == oldBytes[lastPos + lenf - overlap + i])
                    ++s;
                if (newBytes[scan - lenb + i] == oldBytes[pos - lenb + i])
                    --s;
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }

        for (int32_t k = 0; k < lenf; ++k)
            result->diff[result->diffLength + k] = static_cast<uint8_t>(newBytes[lastScan + k] - oldBytes[lastPos + k]);
        result->diffLength += lenf;
        const int32_t extraLength = (scan - lenb) - (lastScan + lenf);
        if (extraLength > 0)
            std::memcpy(result->extra + result->extraLength, newBytes + lastScan + lenf,
                        static_cast<size_t>(extraLength));
        result->extraLength += extraLength;

        if (!result->control.WriteVarSInt32(lenf) || !result->control.WriteVarSInt32(extraLength)
            || !result->control.WriteVarSInt32((pos - lenb) - (lastPos + lenf)))
            return false;

        lastScan = scan - lenb;
        lastPos = pos - lenb;
        lastOffset = pos - scan;
    }
    return true;
}

bool WriteRawBody(const ByteSink &control, const uint8_t *diff, uint32_t diffLength, const uint8_t *extra,
                  uint32_t extraLength, ByteSink *out)
{
    return out->WriteVarUInt32(control.Size()) && out->WriteVarUInt32(diffLength)
        && out->WriteVarUInt32(extraLength) && out->Write(control.Data(), control.Size())
        && out->Write(diff, diffLength) && out->Write(extra, extraLength);
}

} // namespace

bool CreateBinaryDiff(ByteSource *oldData, ByteSource *newData, ByteSink *out, bool withHeader, int method)
{
    if (method < kDiffMethodRaw || method > kDiffMethodLzma2Body)
        return false;

    const uint8_t *oldBytes = oldData->Current();
    const uint64_t oldLength = oldData->Remaining();
    if (!oldData->Skip(oldLength)) {
        VN_LOG_ERROR << "error in old_stream size";
        return false;
    }
    const uint8_t *newBytes = newData->Current();
    const uint64_t newLength = newData->Remaining();
    if (!newData->Skip(newLength)) {
        VN_LOG_ERROR << "error in new_stream size";
        return false;
    }
    if (oldLength > kMaxWriterInput) {
        VN_LOG_ERROR << " old stream too large";
        return false;
    }
    if (newLength > kMaxWriterInput) {
        VN_LOG_ERROR << " new stream too large";
        return false;
    }
    const int32_t o = static_cast<int32_t>(oldLength);
    const int32_t n = static_cast<int32_t>(newLength);

    MallocPtr<uint8_t> diff = AllocateArray<uint8_t>(newLength + 1);
    MallocPtr<uint8_t> extra = AllocateArray<uint8_t>(newLength + 1);
    if (!diff || !extra)
        return false;
    ScanOutput scan;
    scan.diff = diff.get();
    scan.extra = extra.get();
    {
        // The index is the largest allocation; it is gone before anything
        // is compressed.
        MallocPtr<int32_t> index = AllocateArray<int32_t>(oldLength + 1);
        if (!index)
            return false;
        index[0] = o;
        if (o > 0 && BuildSuffixArray(oldBytes, index.get() + 1, o) != 0)
            return false;
        const LongestMatchFinder finder(index.get(), oldBytes, o);
        if (!ScanMatches(finder, oldBytes, o, newBytes, n, &scan))
            return false;
    }
    const uint32_t diffLength = static_cast<uint32_t>(scan.diffLength);
    const uint32_t extraLength = static_cast<uint32_t>(scan.extraLength);

    if (withHeader
        && !(out->Write(kMagic, sizeof kMagic) && out->WriteVarUInt32(ComputeChecksum(newBytes, newLength))))
        return false;
    if (!out->WriteByte(static_cast<uint8_t>(method)) || !out->WriteVarUInt32(static_cast<uint32_t>(n)))
        return false;

    switch (method) {
    case kDiffMethodRaw:
        return WriteRawBody(scan.control, diff.get(), diffLength, extra.get(), extraLength, out);
    case kDiffMethodLzma2Streams: {
        // The three streams are compressed independently of each other, so
        // the extra bytes are compressed on a second thread while this one
        // does the control and diff bytes, and the streams are joined in
        // their order afterwards: each encoder sees the bytes it would see
        // alone. The second thread keeps its messages for this one to log
        // only where the extra bytes would have been compressed alone, so
        // that failures are reported as before.
        ByteSink extraOut;
        bool extraOk = false;
        std::vector<LoggedMessage> extraMessages;
        std::thread extraWorker;
        try {
            extraWorker = std::thread([&] {
                CapturedMessages() = &extraMessages;
                extraOk = CompressBufferLzma2(extra.get(), extraLength, &extraOut);
                CapturedMessages() = nullptr;
            });
        } catch (const std::system_error &) {
            // No second thread: the extra bytes are compressed last here.
        }
        ByteSource control;
        control.InitFromSink(scan.control);
        bool ok = CompressStreamLzma2(&control, out);
        scan.control.Release();
        ok = ok && CompressBufferLzma2(diff.get(), diffLength, out);
        diff.reset();
        if (!extraWorker.joinable())
            return ok && CompressBufferLzma2(extra.get(), extraLength, out);
        extraWorker.join();
        if (!ok)
            return false;
        for (const LoggedMessage &message : extraMessages)
            LogMessage(message);
        return extraOk && out->Append(&extraOut);
    }
    default: {
        ByteSink body;
        if (!WriteRawBody(scan.control, diff.get(), diffLength, extra.get(), extraLength, &body))
            return false;
        scan.control.Release();
        diff.reset();
        extra.reset();
        ByteSource bodySource;
        bodySource.InitFromSink(body);
        return CompressStreamLzma2(&bodySource, out);
    }
    }
}

} // namespace vnpatch

/*
 * Implements the patcher's byte streams. ByteSource is a bounded read cursor over bytes it does
 * not own; ByteSink is a malloc-backed growable buffer with a size limit and a failure flag that
 * stays set. The Set types hold up to kMaxStreams of each. A serialized set is a varint32 version,
 * a varint32 count, one varint32 length per stream and then the streams back to back:
 * ByteSinkSet::Serialize writes this and ByteSourceSet::Init reads it. A nested set travels as a
 * count and lengths in stream 0, with its bytes appended to the outer streams of the same index.
 */
#include "streams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vnpatch {

// A varint32 holds seven bits per byte, low bits first, with the high bit set while more bytes
// follow. Example: 0xAC 0x02 gives 0x2C | (0x02 << 7) = 300. Returns the position after the
// number, or null when the input runs out or a fifth byte continues.
const uint8_t *DecodeVarUInt32(const uint8_t *cursor, const uint8_t *end, uint32_t *value)
{
    uint32_t result = 0;
    for (int i = 0; i < 5; ++i) {
        if (cursor >= end)
            return nullptr;
        const uint8_t byte = *cursor++;
        if (i == 4) {
            // The fifth byte carries bits 28 to 31 and must end the number.
            if (byte & 0x80)
                return nullptr;
            // Only the low four bits of the fifth byte fit in 32 bits; its bits 4 to 6 are
            // dropped.
            result |= static_cast<uint32_t>(byte & 0x0F) << 28;
            *value = result;
            return cursor;
        }
        result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            *value = result;
            return cursor;
        }
    }
    return nullptr; // not reached
}

namespace {

// Per-thread count of upcoming sink allocations to fail, set by FailSinkAllocationsForTesting.
thread_local int failingSinkAllocations = 0;

void *AllocateSinkStorage(size_t n)
{
    if (failingSinkAllocations > 0) {
        --failingSinkAllocations;
        return nullptr;
    }
    return std::malloc(n);
}

} // namespace

void FailSinkAllocationsForTesting(int count)
{
    failingSinkAllocations = count;
}

// ---- ByteSource ----

void ByteSource::InitFromSink(const ByteSink &sink)
{
    // The source reads the sink's current bytes in place, so the sink must not grow or be freed
    // while the source is in use.
    Init(sink.Data(), sink.Size());
}

bool ByteSource::Read(void *destination, size_t n)
{
    // A read that does not fit returns before the cursor moves.
    if (!Fits(0, n))
        return false;
    if (n)
        std::memcpy(destination, m_current, n);
    m_current += n;
    return true;
}

bool ByteSource::ReadVarUInt32(uint32_t *value)
{
    const uint8_t *next = DecodeVarUInt32(m_current, m_end, value);
    if (!next)
        return false;
    m_current = next;
    return true;
}

bool ByteSource::ReadVarSInt32(int32_t *value)
{
    uint32_t u;
    if (!ReadVarUInt32(&u))
        return false;
    *value = static_cast<int32_t>((u & 1) ? ~(u >> 1) : (u >> 1));
    return true;
}

bool ByteSource::Skip(size_t n)
{
    if (!Fits(0, n))
        return false;
    m_current += n;
    return true;
}

bool ByteSource::TakeBytes(size_t n, ByteSource *out)
{
    if (!Fits(0, n))
        return false;
    // out covers the next n bytes and this cursor moves past them.
    out->Init(m_current, n);
    m_current += n;
    return true;
}

bool ByteSource::SubSource(size_t offset, size_t n, ByteSource *out) const
{
    if (!Fits(offset, n))
        return false;
    // Unlike TakeBytes, this cursor does not move.
    out->Init(m_current + offset, n);
    return true;
}

// ---- ByteSink ----

ByteSink::ByteSink(ByteSink &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_capacity(std::exchange(other.m_capacity, 0))
    , m_limit(other.m_limit)
    , m_failed(std::exchange(other.m_failed, false))
{
}

ByteSink &ByteSink::operator=(ByteSink &&other) noexcept
{
    if (this != &other) {
        // The sink's own buffer is freed before it takes over the other's; the limit is copied and
        // the other keeps it as well.
        std::free(m_data);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_limit = other.m_limit;
        m_failed = std::exchange(other.m_failed, false);
    }
    return *this;
}

void ByteSink::Release()
{
    if (m_data) {
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
        m_capacity = 0;
    }
}

void ByteSink::Fail()
{
    // Fail drops the buffer and makes later Reserve, Commit, Extend and Write calls return false;
    // Release does not set the flag.
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    m_failed = true;
}

bool ByteSink::Reserve(uint64_t total)
{
    if (m_failed || total > m_limit)
        return false;
    if (total <= m_capacity)
        return true;
    // Not even the minimum goes past the limit, so Commit cannot either.
    const uint64_t capacity = total < 256 ? std::min<uint64_t>(256, m_limit) : total;
    auto *storage = static_cast<uint8_t *>(AllocateSinkStorage(static_cast<size_t>(capacity)));
    // A failed allocation fails the whole sink, not only this call, and drops its bytes.
    if (!storage) {
        Fail();
        return false;
    }
    if (m_size)
        std::memcpy(storage, m_data, m_size);
    std::free(m_data);
    m_data = storage;
    m_capacity = static_cast<uint32_t>(capacity);
    return true;
}

bool ByteSink::Commit(size_t n)
{
    // Commit marks reserved bytes as written, such as bytes a decoder wrote through MutableData,
    // and it cannot go past the capacity.
    if (m_failed || n > static_cast<uint64_t>(m_capacity) - m_size)
        return false;
    m_size += static_cast<uint32_t>(n);
    return true;
}

bool ByteSink::Extend(size_t n)
{
    if (m_failed)
        return false;
    const uint64_t needed = static_cast<uint64_t>(m_size) + n;
    if (needed > m_limit)
        return false;
    if (n == 0)
        return true;
    if (needed > m_capacity) {
        // Doubling from 256 spreads out reallocations: with a capacity of 256 and 300 bytes
        // needed, the capacity becomes 512, or the limit if that is lower.
        uint64_t capacity = m_capacity ? m_capacity : 256;
        while (capacity < needed)
            capacity *= 2;
        if (capacity > m_limit)
            capacity = m_limit;
        if (!Reserve(capacity))
            return false;
    }
    m_size += static_cast<uint32_t>(n);
    return true;
}

bool ByteSink::Write(const void *bytes, size_t n)
{
    // The write position is taken before Extend, which moves m_size and may move m_data.
    const uint32_t at = m_size;
    if (!Extend(n))
        return false;
    if (n)
        std::memcpy(m_data + at, bytes, n);
    return true;
}

bool ByteSink::WriteVarUInt32(uint32_t value)
{
    uint8_t bytes[5];
    size_t n = 0;
    // Each byte but the last gets the continuation bit, so a value takes at most five bytes: 300
    // becomes 0xAC 0x02.
    while (value >= 0x80) {
        bytes[n++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    bytes[n++] = static_cast<uint8_t>(value);
    return Write(bytes, n);
}

bool ByteSink::WriteVarSInt32(int32_t value)
{
    const uint32_t v = static_cast<uint32_t>(value);
    // Zigzag encoding, the inverse of ReadVarSInt32: 2 becomes 4 and -3 becomes 5.
    return WriteVarUInt32(value >= 0 ? v << 1 : ~(v << 1));
}

bool ByteSink::WriteSizeVarUInt32(size_t count)
{
    // A size above kMaxSinkSize is refused rather than cut to 32 bits.
    if (count > kMaxSinkSize)
        return false;
    return WriteVarUInt32(static_cast<uint32_t>(count));
}

bool ByteSink::Append(ByteSink *other)
{
    if (other->m_failed || !Write(other->m_data, other->m_size))
        return false;
    // other is emptied after a successful copy, so its bytes end up only in this sink.
    other->Release();
    return true;
}

// ---- ByteSourceSet ----

bool ByteSourceSet::Init(const uint8_t *bytes, size_t length)
{
    ByteSource header(bytes, length);
    uint32_t version, count;
    if (!header.ReadVarUInt32(&version) || version != kStreamSetVersion)
        return false;
    if (!header.ReadVarUInt32(&count) || count > kMaxStreams)
        return false;
    m_count = count;
    uint32_t lengths[kMaxStreams];
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!header.ReadVarUInt32(&lengths[i]))
            return false;
        total += lengths[i];
    }
    // The lengths must cover the remaining bytes exactly: with count 2 and lengths 3 and 5,
    // exactly 8 bytes must follow the header.
    if (total != header.Remaining())
        return false;
    for (uint32_t i = 0; i < count; ++i)
        header.TakeBytes(lengths[i], &m_streams[i]); // cannot fail: the lengths add up
    return true;
}

bool ByteSourceSet::InitFromSource(const ByteSource &source)
{
    return Init(source.Current(), source.Remaining());
}

bool ByteSourceSet::TakeSet(ByteSourceSet *nested)
{
    // Stream 0 carries the nested count and lengths, so a set with no streams cannot hold a nested
    // set.
    if (m_count < 1)
        return false;
    ByteSource &header = m_streams[0];
    uint32_t n;
    if (!header.ReadVarUInt32(&n))
        return false;
    // A count of 0 means an empty nested set, and nested is left untouched.
    if (n == 0)
        return true;
    if (n > kMaxStreams || n > m_count)
        return false;
    uint32_t lengths[kMaxStreams];
    for (uint32_t k = 0; k < n; ++k) {
        if (!header.ReadVarUInt32(&lengths[k]))
            return false;
    }
    for (uint32_t k = 0; k < n; ++k) {
        // Nested stream k takes its bytes from outer stream k, in the order AppendSet wrote them.
        if (!m_streams[k].TakeBytes(lengths[k], &nested->m_streams[k]))
            return false;
    }
    return true;
}

bool ByteSourceSet::IsConsumed() const
{
    for (uint32_t i = 0; i < m_count; ++i) {
        if (!m_streams[i].Empty())
            return false;
    }
    return true;
}

// ---- ByteSinkSet ----

bool ByteSinkSet::WriteHeader(ByteSink *sink) const
{
    if (!sink->WriteVarUInt32(kStreamSetVersion) || !sink->WriteVarUInt32(m_count))
        return false;
    for (uint32_t i = 0; i < m_count; ++i) {
        if (!sink->WriteSizeVarUInt32(m_streams[i].Size()))
            return false;
    }
    return true;
}

bool ByteSinkSet::Serialize(ByteSink *sink)
{
    ByteSink header;
    if (!WriteHeader(&header))
        return false;
    uint64_t total = header.Size();
    for (uint32_t i = 0; i < m_count; ++i)
        total += m_streams[i].Size();
    // Reserving the whole total first means the appends below do not reallocate, and a set that is
    // too large fails before anything is written.
    if (!sink->Reserve(static_cast<uint64_t>(sink->Size()) + total))
        return false;
    if (!sink->Append(&header))
        return false;
    for (uint32_t i = 0; i < m_count; ++i) {
        if (!sink->Append(&m_streams[i]))
            return false;
    }
    return true;
}

bool ByteSinkSet::AppendSet(ByteSinkSet *nested)
{
    uint32_t n = 0;
    for (uint32_t k = 0; k < kMaxStreams; ++k) {
        if (nested->m_streams[k].Failed())
            return false;
        // n ends one past the highest non-empty stream, so trailing empty streams are not
        // recorded: sizes 4, 0, 7, 0 give n = 3.
        if (nested->m_streams[k].Size() != 0)
            n = k + 1;
    }
    if (m_count < 1 || m_count < n)
        return false;
    ByteSink &header = m_streams[0];
    // Stream 0 gets the count and lengths first and then nested stream 0's bytes, which is the
    // order TakeSet reads them back in.
    if (!header.WriteVarUInt32(n))
        return false;
    for (uint32_t k = 0; k < n; ++k) {
        if (!header.WriteSizeVarUInt32(nested->m_streams[k].Size()))
            return false;
    }
    for (uint32_t k = 0; k < n; ++k) {
        if (!m_streams[k].Append(&nested->m_streams[k]))
            return false;
    }
    return true;
}

} // namespace vnpatch

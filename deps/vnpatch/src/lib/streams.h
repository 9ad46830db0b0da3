// Byte streams of the patcher's file formats: a read cursor that owns
// nothing (ByteSource), a growable buffer that never throws (ByteSink),
// 32-bit variable-length integers, and stream sets that pack up to ten
// streams into one byte sequence.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vnpatch {

constexpr uint32_t kStreamSetVersion = 20090218;
constexpr uint32_t kMaxStreams = 10;
// Largest number of bytes any sink or stream may hold.
constexpr uint64_t kMaxSinkSize = 0xFFFFFFFFu;

// Decodes one unsigned varint32 from [cursor, end). Returns the position
// after it, or null when the bytes end early or the fifth byte continues.
const uint8_t *DecodeVarUInt32(const uint8_t *cursor, const uint8_t *end, uint32_t *value);

// Test seam: the next `count` storage allocations of sinks on the calling
// thread fail as if memory had run out.
void FailSinkAllocationsForTesting(int count);

class ByteSink;

class ByteSource
{
public:
    ByteSource() = default;
    ByteSource(const uint8_t *data, size_t length) { Init(data, length); }

    void Init(const uint8_t *data, size_t length)
    {
        m_start = m_current = data;
        m_end = data + length;
    }
    // Points at the sink's present contents; the sink must not change while
    // this source is in use.
    void InitFromSink(const ByteSink &sink);

    const uint8_t *Start() const { return m_start; }
    const uint8_t *End() const { return m_end; }
    const uint8_t *Current() const { return m_current; }
    size_t Remaining() const { return static_cast<size_t>(m_end - m_current); }
    size_t Position() const { return static_cast<size_t>(m_current - m_start); }
    bool Empty() const { return m_current == m_end; }

    // Every read below fails without moving when too few bytes remain.
    bool Read(void *destination, size_t n);
    bool ReadVarUInt32(uint32_t *value);
    bool ReadVarSInt32(int32_t *value);
    bool Skip(size_t n);
    bool TakeBytes(size_t n, ByteSource *out);
    bool SubSource(size_t offset, size_t n, ByteSource *out) const;

    // Decodes one LZMA2 block at the present position and appends its bytes
    // to the sink.
    bool ReadLzma2Block(ByteSink *sink);

private:
    bool Fits(size_t offset, size_t n) const
    {
        const size_t remaining = Remaining();
        return offset <= remaining && n <= remaining - offset;
    }

    const uint8_t *m_start = nullptr;
    const uint8_t *m_end = nullptr;
    const uint8_t *m_current = nullptr;
};

class ByteSink
{
public:
    ByteSink() = default;
    ~ByteSink() { Release(); }
    ByteSink(ByteSink &&other) noexcept;
    ByteSink &operator=(ByteSink &&other) noexcept;
    ByteSink(const ByteSink &) = delete;
    ByteSink &operator=(const ByteSink &) = delete;

    const uint8_t *Data() const { return m_data; }
    uint8_t *MutableData() { return m_data; }
    uint32_t Size() const { return m_size; }
    uint32_t Capacity() const { return m_capacity; }
    // A failed sink has no storage; every later write to it fails.
    bool Failed() const { return m_failed; }
    // Most bytes the sink may hold (kMaxSinkSize unless lowered). Growth
    // beyond it is refused as growth beyond 32 bits is, and the sink stays
    // usable: a reader of untrusted sizes asks for the storage first, so the
    // limit holds before anything is allocated.
    uint32_t Limit() const { return m_limit; }
    void SetLimit(uint32_t limit) { m_limit = limit; }

    bool Write(const void *bytes, size_t n);
    bool WriteByte(uint8_t byte) { return Write(&byte, 1); }
    bool WriteVarUInt32(uint32_t value);
    bool WriteVarSInt32(int32_t value);
    bool WriteSizeVarUInt32(size_t count);
    // Appends all of the other sink's bytes and releases it. A failed other
    // sink is refused: its lost content must not pass for an empty stream.
    bool Append(ByteSink *other);
    void Release();

    // Grows the storage once to exactly `total` bytes (at least 256) unless
    // it is already that large. Refuses totals beyond 32 bits; an allocation
    // failure puts the sink into the failed state.
    bool Reserve(uint64_t total);
    // Counts n bytes that the caller wrote directly behind the content
    // (within the reserved capacity).
    bool Commit(size_t n);
    // Counts n more bytes as content without writing them, under the growth
    // and failure rules of Write; they hold no defined value until written.
    bool Extend(size_t n);

private:
    void Fail();

    uint8_t *m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_capacity = 0;
    uint32_t m_limit = static_cast<uint32_t>(kMaxSinkSize);
    bool m_failed = false;
};

class ByteSourceSet
{
public:
    uint32_t Count() const { return m_count; }
    ByteSource &Stream(uint32_t i) { return m_streams[i]; }
    const ByteSource &Stream(uint32_t i) const { return m_streams[i]; }

    // Parses a serialized set that fills exactly [bytes, bytes + length).
    bool Init(const uint8_t *bytes, size_t length);
    bool InitFromSource(const ByteSource &source);
    // Reads the next nested set from this set's streams.
    bool TakeSet(ByteSourceSet *nested);
    bool IsConsumed() const;

private:
    uint32_t m_count = kMaxStreams;
    ByteSource m_streams[kMaxStreams];
};

class ByteSinkSet
{
public:
    uint32_t Count() const { return m_count; }
    // 1 to 10 streams take part in serializing.
    void SetCount(uint32_t n) { m_count = n > kMaxStreams ? kMaxStreams : n; }
    ByteSink &Stream(uint32_t i) { return m_streams[i]; }
    const ByteSink &Stream(uint32_t i) const { return m_streams[i]; }

    // Version, count and the stream lengths.
    bool WriteHeader(ByteSink *sink) const;
    // Appends the whole set to the sink; the set's streams are released.
    bool Serialize(ByteSink *sink);
    // Appends a nested set to this set's streams; its streams are released.
    bool AppendSet(ByteSinkSet *nested);

private:
    uint32_t m_count = kMaxStreams;
    ByteSink m_streams[kMaxStreams];
};

} // namespace vnpatch

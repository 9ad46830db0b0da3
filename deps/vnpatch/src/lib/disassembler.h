// Common base of the executable disassemblers. A disassembler looks at a
// byte range it does not own: CheckHeader decides whether the range holds
// an executable of its kind (and how many bytes belong to it), and
// DisassembleInto turns the accepted executable into a DisassembledProgram.
#pragma once

#include "executablekind.h"

#include <cstddef>
#include <cstdint>

namespace vnpatch {

class DisassembledProgram;

class Disassembler
{
public:
    virtual ~Disassembler();
    Disassembler(const Disassembler &) = delete;
    Disassembler &operator=(const Disassembler &) = delete;

    // UNKNOWN here; every concrete class names its kind.
    virtual ExecutableKind Kind() const;

    // Validates the headers. On refusal stores a fixed reason text and
    // returns false; on acceptance clears the reason and may lower Length().
    virtual bool CheckHeader() = 0;

    // Fills the program. Implementations must fail at once, leaving the
    // program untouched, while a failure reason is set (HasFailed()).
    virtual bool DisassembleInto(DisassembledProgram *program) = 0;

    // "uninitialized" until CheckHeader ran, null once the header was
    // accepted, otherwise the reason of the last refusal.
    const char *FailureReason() const { return m_failureReason; }
    bool HasFailed() const { return m_failureReason != nullptr; }

    // Bytes that belong to the executable: the range's length at first,
    // only ever lowered by ClipLength.
    uint32_t Length() const { return m_length; }
    const uint8_t *Start() const { return m_start; }
    // One past the range as given; unaffected by ClipLength.
    const uint8_t *End() const { return m_end; }
    // Length of the range as given.
    uint64_t RangeLength() const { return static_cast<uint64_t>(m_end - m_start); }

protected:
    // Ranges beyond 32 bits are taken as their first 0xFFFFFFFF bytes for
    // Length(); End() still marks the range as given.
    Disassembler(const uint8_t *start, size_t length);

    // start + offset, unchecked: check the offset with InLength/InRange or
    // read through the Read helpers.
    const uint8_t *PointerAt(size_t offset) const { return m_start + offset; }

    bool Succeed()
    {
        m_failureReason = nullptr;
        return true;
    }
    // `reason` must be a string literal; it is kept, not copied.
    bool Fail(const char *reason)
    {
        m_failureReason = reason;
        return false;
    }
    void ClipLength(uint64_t n)
    {
        if (n < m_length)
            m_length = static_cast<uint32_t>(n);
    }

    // Whether [offset, offset + size) lies within the first Length() bytes,
    // or within the whole range; computed in 64 bits, so offsets and sizes
    // taken from the file cannot wrap around a check.
    bool InLength(uint64_t offset, uint64_t size) const { return Fits(offset, size, m_length); }
    bool InRange(uint64_t offset, uint64_t size) const { return Fits(offset, size, RangeLength()); }

    // Little-endian reads at a file offset, checked against Length(). They
    // fail without touching *value when the bytes are not all there.
    bool ReadU8(uint64_t offset, uint8_t *value) const;
    bool ReadU16(uint64_t offset, uint16_t *value) const;
    bool ReadU32(uint64_t offset, uint32_t *value) const;
    bool ReadU64(uint64_t offset, uint64_t *value) const;

    // Unchecked little-endian loads for offsets already checked.
    static uint16_t LoadU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
    static uint32_t LoadU32(const uint8_t *p)
    {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
    }
    static uint64_t LoadU64(const uint8_t *p)
    {
        return static_cast<uint64_t>(LoadU32(p)) | static_cast<uint64_t>(LoadU32(p + 4)) << 32;
    }

private:
    static bool Fits(uint64_t offset, uint64_t size, uint64_t limit)
    {
        return offset <= limit && size <= limit - offset;
    }

    const char *m_failureReason;
    uint32_t m_length;
    const uint8_t *m_start;
    const uint8_t *m_end;
};

} // namespace vnpatch

/*
 * Constructs the base disassembler and provides the bounds-checked little-endian reads that every
 * derived disassembler shares.
 */
#include "disassembler.h"

namespace vnpatch {

// The reason starts as "uninitialized", so HasFailed() is true and DisassembleInto refuses until
// CheckHeader succeeds.
Disassembler::Disassembler(const uint8_t *start, size_t length)
    : m_failureReason("uninitialized")
    , m_length(length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length))
    , m_start(start)
    , m_end(start + length)
{
}

Disassembler::~Disassembler() = default;

ExecutableKind Disassembler::Kind() const
{
    return UNKNOWN;
}

// Each read checks against Length(), so bytes cut off by ClipLength read as absent even though
// they lie inside the given range.
bool Disassembler::ReadU8(uint64_t offset, uint8_t *value) const
{
    if (!InLength(offset, 1))
        return false;
    *value = m_start[offset];
    return true;
}

bool Disassembler::ReadU16(uint64_t offset, uint16_t *value) const
{
    if (!InLength(offset, 2))
        return false;
    *value = LoadU16(m_start + offset);
    return true;
}

bool Disassembler::ReadU32(uint64_t offset, uint32_t *value) const
{
    if (!InLength(offset, 4))
        return false;
    *value = LoadU32(m_start + offset);
    return true;
}

bool Disassembler::ReadU64(uint64_t offset, uint64_t *value) const
{
    if (!InLength(offset, 8))
        return false;
    *value = LoadU64(m_start + offset);
    return true;
}

} // namespace vnpatch

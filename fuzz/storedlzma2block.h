// For fuzz harnesses that wrap mutated bytes into an LZMA2 block: stored
// (uncompressed) chunks cost nothing to write, where running the encoder on
// every input would dominate the run.
#pragma once

#include "streams.h"

#include <cstddef>
#include <cstdint>

namespace fuzzsupport {

// A block of the patcher's layout: property byte (the smallest
// dictionary), the unpacked size as a varint, then stored chunks of at most
// 64 KiB (control byte 1 resets the dictionary, 2 continues it) and the end
// marker.
inline bool AppendStoredLzma2Block(const uint8_t *data, size_t size, vnpatch::ByteSink *sink)
{
    if (!sink->WriteByte(0) || !sink->WriteSizeVarUInt32(size))
        return false;
    bool first = true;
    while (size > 0) {
        const size_t n = size < 0x10000 ? size : 0x10000;
        const uint8_t header[3] = {static_cast<uint8_t>(first ? 1 : 2), static_cast<uint8_t>((n - 1) >> 8),
                                   static_cast<uint8_t>((n - 1) & 0xFF)};
        if (!sink->Write(header, 3) || !sink->Write(data, n))
            return false;
        data += n;
        size -= n;
        first = false;
    }
    return sink->WriteByte(0);
}

} // namespace fuzzsupport

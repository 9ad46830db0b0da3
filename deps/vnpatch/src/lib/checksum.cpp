#include "checksum.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace vnpatch {

uint32_t ComputeChecksum(const void *data, size_t length)
{
    // zlib's table is constant and needs no set-up, so threads share nothing.
    uLong crc = crc32(0L, Z_NULL, 0);
    auto *bytes = static_cast<const Bytef *>(data);
    while (length > 0) {
        const uInt chunk = static_cast<uInt>(std::min<size_t>(length, UINT_MAX));
        crc = crc32(crc, bytes, chunk);
        bytes += chunk;
        length -= chunk;
    }
    return ~static_cast<uint32_t>(crc);
}

} // namespace vnpatch

// Applies arbitrary bytes as a binary diff. The first input byte picks
// whether a header is expected (top bit) and the old data's length (the
// low bits times two), taken from a fixed pattern of 256 bytes.
#include "binarydiff.h"
#include "log.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Failure messages only cost time here; assertions (level 0) still end
    // the run.
    nestlog::setLogLevel(0);
    if (size < 1)
        return 0;
    static uint8_t oldBytes[256];
    static bool initialised = false;
    if (!initialised) {
        for (int i = 0; i < 256; ++i)
            oldBytes[i] = static_cast<uint8_t>(i * 7 + (i >> 3));
        initialised = true;
    }
    const bool withHeader = data[0] & 0x80;
    const size_t oldLength = (data[0] & 0x7F) * 2;
    vnpatch::ByteSource old(oldBytes, oldLength);
    vnpatch::ByteSource diff(data + 1, size - 1);
    vnpatch::ByteSink out;
    vnpatch::ApplyBinaryDiff(old, &diff, &out, withHeader);
    return 0;
}

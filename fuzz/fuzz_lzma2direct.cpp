// Differential check of the direct LZMA2 decoder against liblzma. Input:
// the block's property byte, a 24-bit big-endian declared size (at most
// 1 MiB is decoded), then the raw stream.
// Whatever the direct decoder accepts, liblzma must decode to the same
// bytes, consuming the same input; it may refuse more than liblzma does.
#include "lzma2decoder.h"
#include "lzmaio.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const uint8_t property = data[0];
    const size_t outSize = static_cast<size_t>(data[1]) << 16 | static_cast<size_t>(data[2]) << 8 | data[3];
    if (outSize > (size_t{1} << 20))
        return 0;
    data += 4;
    size -= 4;

    std::vector<uint8_t> direct(outSize + 1), reference(outSize + 1);
    size_t directConsumed = 0, referenceConsumed = 0, produced = 0;
    if (!vnpatch::DecodeLzma2Direct(property, data, size, direct.data(), outSize, &directConsumed))
        return 0;
    const int result = vnpatch::DecodeLzma2WithLiblzma(property, data, size, reference.data(), outSize,
                                                       &referenceConsumed, &produced);
    if (result != vnpatch::LZMA_RESULT_OK || produced != outSize || referenceConsumed != directConsumed ||
        std::memcmp(direct.data(), reference.data(), outSize) != 0)
        std::abort();
    return 0;
}

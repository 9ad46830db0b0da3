// Applies arbitrary bytes as an ensemble patch. The input is a mode byte, a
// 4-byte little-endian length, that many bytes of old data (fewer when the
// input ends), then:
//   mode 0 (even): the patch file as it is;
//   mode 1 (odd):  the body's stream set before compression; the harness
//                  adds a header that matches the old data and wraps the
//                  body in stored LZMA2 chunks, so mutations reach the
//                  element and diff steps instead of dying in the decoder.
// The seeds hold valid patches of executables in both forms.
#include "checksum.h"
#include "ensemblepatch.h"
#include "log.h"
#include "storedlzma2block.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Failure messages only cost time here; assertions (level 0) still end
    // the run.
    nestlog::setLogLevel(0);
    if (size < 5)
        return 0;
    const bool packBody = data[0] & 1;
    size_t oldLength = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8 |
                       static_cast<size_t>(data[3]) << 16 | static_cast<size_t>(data[4]) << 24;
    data += 5;
    size -= 5;
    if (oldLength > size)
        oldLength = size;
    vnpatch::ByteSource oldData(data, oldLength);
    const uint8_t *rest = data + oldLength;
    const size_t restLength = size - oldLength;

    vnpatch::ByteSink packed;
    vnpatch::ByteSource patch(rest, restLength);
    if (packBody) {
        // The target checksum cannot be known; the final check fails, after
        // every other step ran.
        if (!packed.WriteVarUInt32(vnpatch::kEnsemblePatchMagic) ||
            !packed.WriteVarUInt32(vnpatch::kEnsemblePatchVersion) ||
            !packed.WriteVarUInt32(vnpatch::ComputeChecksum(data, oldLength)) || !packed.WriteVarUInt32(0) ||
            !packed.WriteVarUInt32(static_cast<uint32_t>(oldLength + 4096)) ||
            !fuzzsupport::AppendStoredLzma2Block(rest, restLength, &packed))
            return 0;
        patch.InitFromSink(packed);
    }
    vnpatch::ByteSink out;
    vnpatch::ApplyEnsemblePatchStreams(oldData, &patch, &out);
    return 0;
}

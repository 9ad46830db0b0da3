#include "lzma2decoder.h"
#include "lzmaio.h"
#include "patchlog.h"
#include "streams.h"

#include <lzma.h>

namespace vnpatch {

namespace {

const lzma_allocator kDecoderAllocator = {LzmaAlloc, LzmaFree, nullptr};

} // namespace

int DecodeLzma2WithLiblzma(uint8_t propertyByte, const uint8_t *in, size_t inSize, uint8_t *out, size_t outSize,
                size_t *consumed, size_t *produced)
{
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret ret = lzma_properties_decode(&filters[0], &kDecoderAllocator, &propertyByte, 1);
    if (ret != LZMA_OK)
        return LzmaResultCode(ret);

    // The property byte comes from the file and may name a dictionary of up
    // to 4 GiB. No match can reach before the start of the output, so a
    // dictionary as large as the output decodes the same bytes.
    auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
    const uint64_t needed = outSize < kMinDictionary ? kMinDictionary : outSize;
    if (options->dict_size > needed)
        options->dict_size = static_cast<uint32_t>(needed);

    uint8_t empty = 0;
    size_t inPos = 0;
    size_t outPos = 0;
    ret = lzma_raw_buffer_decode(filters, &kDecoderAllocator, in, &inPos, inSize,
                                 outSize ? out : &empty, &outPos, outSize);
    LzmaFree(nullptr, filters[0].options);
    if (ret != LZMA_OK)
        return LzmaResultCode(ret);
    *consumed = inPos;
    *produced = outPos;
    return LZMA_RESULT_OK;
}

bool ByteSource::ReadLzma2Block(ByteSink *sink)
{
    ByteSource cursor = *this;
    uint8_t propertyByte;
    if (!cursor.Read(&propertyByte, 1)) {
        VN_LOG_ERROR << "Error read LZMA2 properties";
        return false;
    }
    uint32_t unpackedSize;
    if (!cursor.ReadVarUInt32(&unpackedSize)) {
        VN_LOG_ERROR << "Error read LZMA2 unpack size";
        return false;
    }
    // The declared size comes from the file: a caller's lower limit holds
    // it before anything is allocated or decoded (beyond 32 bits the
    // reservation below refuses it).
    if (sink->Limit() < kMaxSinkSize && static_cast<uint64_t>(sink->Size()) + unpackedSize > sink->Limit()) {
        VN_LOG_ERROR << "LZMA2 unpack size over limit " << unpackedSize;
        return false;
    }
    // The whole declared size is reserved before anything is decoded.
    if (!sink->Reserve(static_cast<uint64_t>(sink->Size()) + unpackedSize)) {
        VN_LOG_ERROR << "unable to allocate sink space";
        return false;
    }

    size_t consumed = 0;
    uint8_t *destination = sink->MutableData() + sink->Size();
    if (!DecodeLzma2Direct(propertyByte, cursor.Current(), cursor.Remaining(), destination, unpackedSize,
                           &consumed)) {
        // The direct decoder takes only what liblzma takes; liblzma has
        // the last word on everything else, and its code goes into the
        // message.
        size_t produced = 0;
        const int result = DecodeLzma2WithLiblzma(propertyByte, cursor.Current(), cursor.Remaining(), destination,
                                       unpackedSize, &consumed, &produced);
        if (result != LZMA_RESULT_OK || produced != unpackedSize) {
            VN_LOG_ERROR << "Error uncompressing data " << result;
            return false;
        }
    }
    cursor.Skip(consumed);
    sink->Commit(unpackedSize);
    *this = cursor;
    return true;
}

} // namespace vnpatch

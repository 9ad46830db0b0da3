/*
 * Encodes one LZMA2 block. CompressStreamLzma2 and CompressBufferLzma2 create an encoder, and
 * WriteLzma2BlockHeader writes the property byte and the varint32 size and starts liblzma's raw
 * encoder. EncodeLzma2Body then pulls the input through its read callback until liblzma reports
 * the stream end. The header call must come first because it sets up the stream that the body
 * codes with. The encoder record owns the lzma_stream and the options its filter points to, and
 * DestroyEncoder ends the stream on every path.
 */
#include "lzmaio.h"
#include "patchlog.h"

#include <lzma.h>

#include <new>

namespace vnpatch {

// The options are held by value so that filters[0].options can point into the same object for as
// long as the stream lives.
struct Lzma2Encoder {
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_options_lzma options{};
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
};

namespace {

const lzma_allocator kEncoderAllocator = {LzmaAlloc, LzmaFree, nullptr};
constexpr size_t kChunk = 1 << 16;

Lzma2Encoder *CreateEncoder()
{
    auto *encoder = new (std::nothrow) Lzma2Encoder;
    // The stream allocates through LzmaAlloc and LzmaFree, which are backed by malloc.
    if (encoder)
        encoder->stream.allocator = &kEncoderAllocator;
    return encoder;
}

void DestroyEncoder(Lzma2Encoder *encoder)
{
    lzma_end(&encoder->stream);
    delete encoder;
}

} // namespace

bool WriteLzma2BlockHeader(Lzma2Encoder *encoder, uint32_t unpackedSize, ByteSink *sink)
{
    lzma_options_lzma &options = encoder->options;
    // lzma_lzma_preset returns true on failure; preset 9 gives a large dictionary, which the lines
    // below can only lower.
    if (lzma_lzma_preset(&options, 9)) {
        VN_LOG_ERROR << "Error Lzma2Enc_SetProps";
        return false;
    }
    // A dictionary larger than the data buys nothing and costs memory.
    uint32_t dictionary = unpackedSize < kMinDictionary ? kMinDictionary : unpackedSize;
    if (dictionary > kMaxEncoderDictionary)
        dictionary = kMaxEncoderDictionary;
    if (options.dict_size > dictionary)
        options.dict_size = dictionary;
    encoder->filters[0].options = &options;

    uint8_t propertyByte = 0;
    // The property byte encodes the final dict_size, so it is computed after the clamp and after
    // the encoder accepts the options.
    if (lzma_raw_encoder(&encoder->stream, encoder->filters) != LZMA_OK
        || lzma_properties_encode(&encoder->filters[0], &propertyByte) != LZMA_OK) {
        VN_LOG_ERROR << "Error Lzma2Enc_SetProps";
        return false;
    }
    return sink->WriteByte(propertyByte) && sink->WriteSizeVarUInt32(unpackedSize);
}

bool EncodeLzma2Body(Lzma2Encoder *encoder, LzmaInput *input, ByteSink *sink)
{
    SinkOutput output{sink};
    lzma_stream &stream = encoder->stream;
    uint8_t in[kChunk];
    uint8_t out[kChunk];
    lzma_action action = LZMA_RUN;
    // avail_in starts at 0, so the first pass reads a chunk.
    stream.avail_in = 0;
    for (;;) {
        // New input is read only after liblzma has taken the whole previous chunk; after the first
        // empty read the action stays LZMA_FINISH and no more reads happen.
        if (stream.avail_in == 0 && action == LZMA_RUN) {
            size_t n = sizeof in;
            if (input->read(input, in, &n) != 0) {
                VN_LOG_ERROR << "Error Lzma2Enc_Encode";
                return false;
            }
            if (n == 0)
                action = LZMA_FINISH;
            stream.next_in = in;
            stream.avail_in = n;
        }
        // Each pass gives liblzma a fresh output buffer and writes out whatever it produced, so
        // nothing accumulates here.
        stream.next_out = out;
        stream.avail_out = sizeof out;
        const lzma_ret ret = lzma_code(&stream, action);
        const size_t produced = sizeof out - stream.avail_out;
        if (produced && SinkWriteCallback(&output, out, produced) != produced) {
            VN_LOG_ERROR << "Error Lzma2Enc_Encode";
            return false;
        }
        // Under LZMA_FINISH, liblzma returns LZMA_OK while it is still flushing; the loop ends
        // only at LZMA_STREAM_END.
        if (ret == LZMA_STREAM_END)
            return true;
        if (ret != LZMA_OK) {
            VN_LOG_ERROR << "Error Lzma2Enc_Encode";
            return false;
        }
    }
}

bool CompressStreamLzma2(ByteSource *source, ByteSink *sink)
{
    Lzma2Encoder *encHandle = CreateEncoder();
    VN_ASSERT(encHandle);
    // The size goes into the header as 32 bits, so larger input is refused before the cast below.
    if (source->Remaining() > kMaxSinkSize) {
        DestroyEncoder(encHandle);
        return false;
    }
    SourceInput input = MakeSourceInput(source);
    // The declared size is the count remaining before encoding; reading through the callback then
    // moves the source to its end.
    const bool ok = WriteLzma2BlockHeader(encHandle, static_cast<uint32_t>(source->Remaining()), sink)
                 && EncodeLzma2Body(encHandle, &input.base, sink);
    DestroyEncoder(encHandle);
    return ok;
}

bool CompressBufferLzma2(const uint8_t *data, size_t length, ByteSink *sink)
{
    Lzma2Encoder *encHandle = CreateEncoder();
    VN_ASSERT(encHandle);
    if (length > kMaxSinkSize) {
        DestroyEncoder(encHandle);
        return false;
    }
    MemoryInput input = MakeMemoryInput(data, static_cast<uint32_t>(length));
    const bool ok = WriteLzma2BlockHeader(encHandle, static_cast<uint32_t>(length), sink)
                 && EncodeLzma2Body(encHandle, &input.base, sink);
    DestroyEncoder(encHandle);
    return ok;
}

} // namespace vnpatch

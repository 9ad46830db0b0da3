// LZMA2 blocks: a property byte, the unpacked size as a varint32 and one raw
// LZMA2 stream with its end marker. ByteSource::ReadLzma2Block reads one;
// the functions here write one. The records and callbacks are the thin layer
// between the patcher's streams and liblzma.
#pragma once

#include "streams.h"

#include <cstddef>
#include <cstdint>

namespace vnpatch {

// Result codes printed in messages: 0 is success.
enum LzmaResult {
    LZMA_RESULT_OK = 0,
    LZMA_RESULT_DATA = 1,
    LZMA_RESULT_MEM = 2,
    LZMA_RESULT_UNSUPPORTED = 4,
    LZMA_RESULT_PARAM = 5,
    LZMA_RESULT_INPUT_EOF = 6,
    LZMA_RESULT_OUTPUT_EOF = 7,
    LZMA_RESULT_WRITE = 9,
    LZMA_RESULT_FAIL = 11,
};

// liblzma's result (lzma_ret) as one of the codes above.
int LzmaResultCode(int lzmaRet);

// Largest dictionary the writer uses; it never uses more than the data needs.
constexpr uint32_t kMaxEncoderDictionary = 64u << 20;
// Smallest dictionary either side asks liblzma for.
constexpr uint32_t kMinDictionary = 4096;

// Decodes one raw LZMA2 stream into out[0, outSize) through liblzma and
// returns one of the codes above. On success *consumed is the number of
// input bytes up to and including the end marker and *produced the number
// of bytes written.
int DecodeLzma2WithLiblzma(uint8_t propertyByte, const uint8_t *in, size_t inSize, uint8_t *out, size_t outSize,
                           size_t *consumed, size_t *produced);

void *LzmaAlloc(void *record, size_t count, size_t size);
void LzmaFree(void *record, void *memory);

// Input record handed to the encoder: `read` fills up to *size bytes and
// sets *size to the count delivered (0 at the end); it returns 0 on success.
struct LzmaInput {
    int (*read)(LzmaInput *record, void *buffer, size_t *size);
};

struct SourceInput {
    LzmaInput base;
    ByteSource *source;
};

struct MemoryInput {
    LzmaInput base;
    const uint8_t *data;
    uint32_t position;
    uint32_t size;
};

struct SinkOutput {
    ByteSink *sink;
};

int SourceReadCallback(LzmaInput *record, void *buffer, size_t *size);
int MemoryReadCallback(LzmaInput *record, void *buffer, size_t *size);
size_t SinkWriteCallback(SinkOutput *record, const void *bytes, size_t size);

SourceInput MakeSourceInput(ByteSource *source);
MemoryInput MakeMemoryInput(const uint8_t *data, uint32_t length);

struct Lzma2Encoder;

// Configures the encoder for `unpackedSize` bytes and writes the property
// byte and the size.
bool WriteLzma2BlockHeader(Lzma2Encoder *encoder, uint32_t unpackedSize, ByteSink *sink);
// Runs the encoder over the whole input into the sink.
bool EncodeLzma2Body(Lzma2Encoder *encoder, LzmaInput *input, ByteSink *sink);

// One block holding every byte from the source's position to its end; the
// source ends up at its end.
bool CompressStreamLzma2(ByteSource *source, ByteSink *sink);
// One block holding the given bytes.
bool CompressBufferLzma2(const uint8_t *data, size_t length, ByteSink *sink);

} // namespace vnpatch

/*
 * Maps liblzma's result codes onto the patcher's LzmaResult codes and supplies the glue that
 * liblzma and the encoder loop call back into: an allocator that checks count × size for overflow,
 * and read callbacks over a ByteSource or a memory range. Each input record starts with an
 * LzmaInput whose callback casts the record back to its full type, so MakeSourceInput and
 * MakeMemoryInput must build the record that the callback expects.
 */
#include "lzmaio.h"

#include <lzma.h>

#include <cstdlib>
#include <cstring>

namespace vnpatch {

int LzmaResultCode(int lzmaRet)
{
    switch (static_cast<lzma_ret>(lzmaRet)) {
    case LZMA_OK:
    // LZMA_STREAM_END is what a finished stream reports, so it counts as success too.
    case LZMA_STREAM_END:
        return LZMA_RESULT_OK;
    case LZMA_DATA_ERROR:
    case LZMA_FORMAT_ERROR:
        return LZMA_RESULT_DATA;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
        return LZMA_RESULT_MEM;
    case LZMA_OPTIONS_ERROR:
    case LZMA_UNSUPPORTED_CHECK:
        return LZMA_RESULT_UNSUPPORTED;
    case LZMA_PROG_ERROR:
        return LZMA_RESULT_PARAM;
    case LZMA_BUF_ERROR:
        return LZMA_RESULT_OUTPUT_EOF;
    default:
        return LZMA_RESULT_FAIL;
    }
}

void *LzmaAlloc(void *, size_t count, size_t size)
{
    // Refuses a product that would wrap past SIZE_MAX; with size 0 the division is skipped and
    // malloc is asked for 0 bytes.
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    return std::malloc(count * size);
}

void LzmaFree(void *, void *memory)
{
    std::free(memory);
}

int SourceReadCallback(LzmaInput *record, void *buffer, size_t *size)
{
    ByteSource *source = reinterpret_cast<SourceInput *>(record)->source;
    // Clamped to what is left, so the Read below cannot fail for lack of bytes; *size becomes 0 at
    // the end, which makes the encoder loop switch to finishing.
    const size_t n = *size < source->Remaining() ? *size : source->Remaining();
    *size = n;
    if (n == 0)
        return 0;
    return source->Read(buffer, n) ? 0 : 1;
}

int MemoryReadCallback(LzmaInput *record, void *buffer, size_t *size)
{
    auto *memory = reinterpret_cast<MemoryInput *>(record);
    // position never passes size, since each call advances it by at most left.
    const size_t left = memory->size - memory->position;
    const size_t n = *size < left ? *size : left;
    *size = n;
    if (n) {
        std::memcpy(buffer, memory->data + memory->position, n);
        memory->position += static_cast<uint32_t>(n);
    }
    return 0;
}

size_t SinkWriteCallback(SinkOutput *record, const void *bytes, size_t size)
{
    return record->sink->Write(bytes, size) ? size : 0;
}

SourceInput MakeSourceInput(ByteSource *source)
{
    return SourceInput{{SourceReadCallback}, source};
}

MemoryInput MakeMemoryInput(const uint8_t *data, uint32_t length)
{
    return MemoryInput{{MemoryReadCallback}, data, 0, length};
}

} // namespace vnpatch

// A raw LZMA2 stream decoded straight into the caller's buffer.
//
// liblzma decodes through a dictionary buffer of its own, as large as the
// output, and copies from there: twice the memory and one more pass. This
// decoder uses the output as its dictionary. It is at least as strict as
// liblzma: it accepts only streams that liblzma decodes to the same bytes
// with the same consumed length, and refuses some that liblzma would take
// (for those the caller asks liblzma, which also gives the result code of
// every failure).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vnpatch {

// Decodes the stream at in[0, inSize) with the block's property byte into
// out[0, outSize). True only when it decodes to exactly outSize bytes and
// ends with its end marker; *consumed is then the number of input bytes up
// to and including the marker. On false the output bytes are undefined.
bool DecodeLzma2Direct(uint8_t propertyByte, const uint8_t *in, size_t inSize, uint8_t *out, size_t outSize,
                       size_t *consumed);

} // namespace vnpatch

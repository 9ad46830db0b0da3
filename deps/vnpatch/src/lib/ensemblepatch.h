// Ensemble patches: an old file that contains executables becomes a new
// file. The patch names the executables inside the old file (its elements);
// each is disassembled and encoded, the encoded forms are corrected by a
// diff from the patch and assembled again, and a final diff turns the old
// file followed by the reassembled elements into the new file.
//
//   varint32 magic 0x756F43, varint32 version 20110216,
//   varint32 checksum of the old file, varint32 checksum of the new file,
//   varint32 predicted size of the ensemble base,
//   one LZMA2 block: a stream set of at least four streams
//     0  element count, element kinds, then offset and length per element
//     1  diff of the serialized predicted parameters
//     2  diff of the serialized encoded elements
//     3  diff from the ensemble base to the new file
#pragma once

#include "patchstatus.h"

#include <cstdint>
#include <string>

namespace vnpatch {

class ByteSink;
class ByteSource;

constexpr uint32_t kEnsemblePatchMagic = 0x756F43;
constexpr uint32_t kEnsemblePatchVersion = 20110216;

// Applies the patch file to the old file and writes the new file. Nothing is
// left at the new path unless the result is PATCH_OK.
PatchStatus ApplyEnsemblePatchFiles(const std::string &oldPath, const std::string &patchPath,
                                    const std::string &newPath);

// The same on memory: the old data is `oldData` from its position to its
// end; the new file's bytes are appended to `out`.
PatchStatus ApplyEnsemblePatchStreams(const ByteSource &oldData, ByteSource *patch, ByteSink *out);

} // namespace vnpatch

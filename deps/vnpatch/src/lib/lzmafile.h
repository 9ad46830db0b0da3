// LZMA file containers: a small header and one LZMA2 block.
//
//   varint32 magic 0x07EA1769, varint32 checksum of the uncompressed file,
//   varint32 directive, LZMA2 block
//
// Directive 1 stores the file as it is. Directive 2 stores each executable
// found in the file as an encoded program, plus a binary diff from the
// reassembled executables to the file, which compresses much better: the
// block holds a stream set of n + 1 streams (n >= 1), streams 0 to n - 1
// each a serialized encoded program, stream n the diff (no header).
#pragma once

#include "executablekind.h"
#include "patchstatus.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vnpatch {

class ByteSink;

constexpr uint32_t kLzmaFileMagic = 0x07EA1769;

enum LzmaFileDirective : uint32_t {
    kLzmaFileStored = 1,
    kLzmaFilePreprocessed = 2,
};

// One executable inside a file to compress.
struct DetectedElement {
    uint32_t offset;
    uint32_t length;
    ExecutableKind kind;
};

// Restores the file from the container at `sourcePath` into
// `destinationPath`. Nothing is left at the destination on failure.
// A file larger than `sizeLimit` is refused while it is being restored:
// no buffer of the restore (decoded body, assembled programs, diff streams,
// output) may grow past it, and sizes the container declares are held
// against it before anything is allocated.
bool DecompressLzmaFile(const std::string &sourcePath, const std::string &destinationPath,
                        uint32_t sizeLimit = UINT32_MAX);

// Writes a container of the source file; with `preprocess` the executables
// in it are found and stored encoded (directive 2), falling back to
// directive 1 when that fails.
bool CompressLzmaFile(const std::string &sourcePath, const std::string &destinationPath, bool preprocess);

// The executables the container writer stores: the slices of a Mach-O
// universal file that a disassembler accepts or, failing that, the whole
// file. PATCH_NOT_EXECUTABLE when the file holds none.
PatchStatus FindFileElements(const uint8_t *data, size_t length, std::vector<DetectedElement> *elements);

bool WriteLzmaFileHeader(ByteSink *sink, uint32_t checksum);
// A directive-1 container of the bytes.
bool CompressFilePlain(const uint8_t *data, size_t length, uint32_t checksum, ByteSink *sink);
// A directive-2 container of the bytes with the given elements, which must
// lie inside them: one to nine of them fit the container's stream set.
bool CompressFilePreprocessed(const uint8_t *data, size_t length, const std::vector<DetectedElement> &elements,
                              uint32_t checksum, ByteSink *sink);

} // namespace vnpatch

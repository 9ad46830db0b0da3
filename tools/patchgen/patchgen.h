// Writer of ensemble patches. The updater only applies patches; the release
// tool and the tests make them here. The tests also take the pieces apart to
// break them on purpose.
#pragma once

#include "executablekind.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vnpatchgen {

using Bytes = std::vector<uint8_t>;

// One executable present in both files: where it lies in the old file,
// where its new version lies in the new file.
struct ElementPair {
    vnpatch::ExecutableKind kind;
    uint32_t oldOffset;
    uint32_t oldLength;
    uint32_t newOffset;
    uint32_t newLength;
};

// Everything a patch file holds, before it is put together. The body is a
// stream set of `streams` (four in a valid patch).
struct EnsemblePatchParts {
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t sourceChecksum = 0;
    uint32_t targetChecksum = 0;
    uint32_t outputSizePrediction = 0;
    std::vector<Bytes> streams;
};

// The executables that the container writer's detection finds in both
// files (whole files or universal slices), paired in order where the kinds
// agree.
std::vector<ElementPair> findElementPairs(const Bytes &oldFile, const Bytes &newFile);

// The parts of a valid patch from the old to the new file. The element
// stream names the old elements; their encoded programs are diffed against
// those of the new elements. An empty list gives a patch without elements.
// Fails (returns false) when an element cannot be encoded.
bool makeEnsemblePatchParts(const Bytes &oldFile, const Bytes &newFile, const std::vector<ElementPair> &elements,
                            EnsemblePatchParts *parts);

// The patch file: header varints, then the body stream set as one LZMA2
// block.
Bytes assembleEnsemblePatch(const EnsemblePatchParts &parts);

// makeEnsemblePatchParts + assembleEnsemblePatch; empty on failure.
Bytes makeEnsemblePatch(const Bytes &oldFile, const Bytes &newFile,
                        const std::vector<ElementPair> &elements = {});

// The serialized predicted (and, in a valid patch, corrected) parameters
// of a patch with `elementCount` elements: one empty nested set each.
Bytes emptyParameterSets(size_t elementCount);

// Serialized stream sets for hand-made streams.
Bytes serializeStreamSet(const std::vector<Bytes> &streams);
// A diff (no header, method 0) from `from` to `to`.
Bytes makeDiff(const Bytes &from, const Bytes &to);

} // namespace vnpatchgen

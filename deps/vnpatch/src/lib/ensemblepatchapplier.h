// The state of one ensemble patch application. The steps run in the order
// declared below; each returns the PatchStatus of the first thing that went
// wrong, and ApplyEnsemblePatchStreams stops at the first that is not
// PATCH_OK.
#pragma once

#include "patchstatus.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vnpatch {

class SpeculativeTransform;
class PatcherX86_32;

class EnsemblePatchApplier
{
public:
    EnsemblePatchApplier();
    ~EnsemblePatchApplier();
    EnsemblePatchApplier(const EnsemblePatchApplier &) = delete;
    EnsemblePatchApplier &operator=(const EnsemblePatchApplier &) = delete;

    // Magic, version, both checksums and the size prediction; the patch
    // source ends up at the body.
    PatchStatus ReadPatchHeader(ByteSource *patch);
    // The old file's bytes; borrowed, they must outlive the applier.
    void SetOldRegion(const uint8_t *start, size_t length);
    PatchStatus CheckOldFileCrc() const;
    // A transform of the old file worked out ahead, offered to the patchers
    // that ReadElementPatchers creates, and released there if none of their
    // elements is the whole file; it must outlive them.
    void SetSpeculativeTransform(SpeculativeTransform *speculative) { m_speculative = speculative; }
    // Creates one patcher per element named in the transformation stream.
    PatchStatus ReadElementPatchers(ByteSource *transformation);
    PatchStatus PredictElementParameters(ByteSinkSet *predicted);
    PatchStatus CorrectElementParameters(ByteSinkSet *predicted, ByteSource *diff, ByteSourceSet *corrected);
    PatchStatus TransformElements(ByteSourceSet *correctedParameters, ByteSinkSet *transformed);
    PatchStatus CorrectTransformedElements(ByteSinkSet *transformed, ByteSource *diff, ByteSourceSet *corrected);
    // The ensemble base: the old file followed by every reassembled element.
    // The old file's bytes are not copied: `base` counts them as its first
    // bytes but leaves them unwritten, and ApplyFinalDiff reads them from
    // the old region.
    PatchStatus ReassembleOutput(ByteSourceSet *correctedElements, ByteSink *base);
    // Appends the new file to `out`; the target checksum covers only those
    // appended bytes, not what the sink held before. With `releaseUsed` the
    // diff's pages are given back to the system as they are used.
    PatchStatus ApplyFinalDiff(const ByteSink &base, ByteSource *diff, ByteSink *out, bool releaseUsed) const;

    uint32_t SourceChecksum() const { return m_sourceChecksum; }
    uint32_t TargetChecksum() const { return m_targetChecksum; }
    uint32_t OutputSizePrediction() const { return m_outputSizePrediction; }
    size_t ElementCount() const { return m_patchers.size(); }

private:
    // Serializes `set` (emptying it), applies the diff to those bytes into
    // `storage` and parses the result into `out`, which then points into
    // `storage`.
    static PatchStatus ApplyStreamCorrection(ByteSinkSet *set, ByteSource *diff, ByteSourceSet *out,
                                             ByteSink *storage);

    const uint8_t *m_oldStart = nullptr;
    size_t m_oldLength = 0;
    uint32_t m_sourceChecksum = 0;
    uint32_t m_targetChecksum = 0;
    uint32_t m_outputSizePrediction = 0;
    SpeculativeTransform *m_speculative = nullptr;
    std::vector<std::unique_ptr<PatcherX86_32>> m_patchers;
    // Where the reassembled elements start in the base sink.
    uint64_t m_reassembledStart = 0;
    ByteSink m_correctedParametersStorage;
    ByteSink m_correctedElementsStorage;
};

} // namespace vnpatch

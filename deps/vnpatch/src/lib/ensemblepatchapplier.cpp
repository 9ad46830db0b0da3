/*
 * Carries out one ensemble patch application step by step. The header gives the checksums and the
 * base size prediction, the old region is checked against the source checksum, and the
 * transformation stream yields one patcher per element. Each patcher's predicted parameters are
 * serialized and corrected by a diff, and the corrected parameters drive the encoding of each
 * element. The encoded forms are corrected by a second diff and reassembled after the old file's
 * unwritten space in the base sink. The final diff then reads the old region plus those elements
 * to write the new file, and each stage hands the patchers their subsets in creation order.
 */
#include "ensemblepatchapplier.h"

#include "binarydiff.h"
#include "checksum.h"
#include "ensemblepatch.h"
#include "speculativetransform.h"
#include "transformationpatcher.h"

#include <new>

namespace vnpatch {

namespace {

// Element kinds are the executable kinds 1 to 7; every kind gets the same
// patcher.
constexpr uint32_t kHighestElementKind = 7;

} // namespace

EnsemblePatchApplier::EnsemblePatchApplier() = default;
EnsemblePatchApplier::~EnsemblePatchApplier() = default;

// The five varints are read in a fixed order; a short read or wrong value of the magic or version
// gets its own status, and a short read of any of the last three gives PATCH_BAD_HEADER.
PatchStatus EnsemblePatchApplier::ReadPatchHeader(ByteSource *patch)
{
    uint32_t magic;
    if (!patch->ReadVarUInt32(&magic) || magic != kEnsemblePatchMagic)
        return PATCH_BAD_MAGIC;
    uint32_t version;
    if (!patch->ReadVarUInt32(&version) || version != kEnsemblePatchVersion)
        return PATCH_BAD_VERSION;
    if (!patch->ReadVarUInt32(&m_sourceChecksum) || !patch->ReadVarUInt32(&m_targetChecksum) ||
        !patch->ReadVarUInt32(&m_outputSizePrediction))
        return PATCH_BAD_HEADER;
    return PATCH_OK;
}

void EnsemblePatchApplier::SetOldRegion(const uint8_t *start, size_t length)
{
    m_oldStart = start;
    m_oldLength = length;
}

// Checksums the whole old region against the header's value, so SetOldRegion and ReadPatchHeader
// must both have run first.
PatchStatus EnsemblePatchApplier::CheckOldFileCrc() const
{
    if (ComputeChecksum(m_oldStart, m_oldLength) != m_sourceChecksum)
        return PATCH_CRC_MISMATCH;
    return PATCH_OK;
}

// Reads the count and that many kinds, creating every patcher before any parameters are read; the
// patchers then read their parameters in creation order, so the stream holds all kinds first and
// all parameters after them.
PatchStatus EnsemblePatchApplier::ReadElementPatchers(ByteSource *transformation)
{
    uint32_t count;
    if (!transformation->ReadVarUInt32(&count))
        return PATCH_BAD_HEADER;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind;
        if (!transformation->ReadVarUInt32(&kind) || kind == 0 || kind > kHighestElementKind)
            return PATCH_BAD_HEADER;
        // A failed allocation becomes a status instead of an exception.
        std::unique_ptr<PatcherX86_32> patcher(new (std::nothrow) PatcherX86_32(m_oldStart, m_oldLength));
        if (!patcher)
            return PATCH_STREAM_ERROR;
        patcher->SetSpeculativeTransform(m_speculative);
        m_patchers.push_back(std::move(patcher));
    }
    for (auto &patcher : m_patchers) {
        const PatchStatus status = patcher->ReadParameters(transformation);
        if (status != PATCH_OK)
            return status;
    }
    // Bytes left after the last patcher's parameters mean the count and the parameters disagree,
    // so the stream is rejected.
    if (!transformation->Empty())
        return PATCH_BAD_HEADER;
    // The transform is kept only if IsFor accepts some element's offset and length; with a count
    // of 0 nothing is wanted, so it is always released.
    if (m_speculative) {
        bool wanted = false;
        for (const auto &patcher : m_patchers)
            wanted = wanted || m_speculative->IsFor(patcher->ElementOffset(), patcher->ElementLength());
        if (!wanted)
            m_speculative->Release();
    }
    return PATCH_OK;
}

// Each patcher's prediction becomes one subset appended in patcher order, the order in which
// TransformElements takes the corrected subsets back.
PatchStatus EnsemblePatchApplier::PredictElementParameters(ByteSinkSet *predicted)
{
    for (auto &patcher : m_patchers) {
        ByteSinkSet parameters;
        const PatchStatus status = patcher->PredictParameters(&parameters);
        if (status != PATCH_OK)
            return status;
        if (!predicted->AppendSet(&parameters))
            return PATCH_STREAM_ERROR;
    }
    return PATCH_OK;
}

// Because `out` parses bytes held in `storage`, that sink must keep its bytes while `out` is read;
// each of the two corrections therefore writes into its own member sink.
PatchStatus EnsemblePatchApplier::ApplyStreamCorrection(ByteSinkSet *set, ByteSource *diff, ByteSourceSet *out,
                                                        ByteSink *storage)
{
    ByteSink serialized;
    if (!set->Serialize(&serialized))
        return PATCH_STREAM_ERROR;
    ByteSource oldData;
    oldData.InitFromSink(serialized);
    if (!ApplyBinaryDiff(oldData, diff, storage, false))
        return PATCH_FAILED;
    if (!out->Init(storage->Data(), storage->Size()))
        return PATCH_STREAM_ERROR;
    return PATCH_OK;
}

PatchStatus EnsemblePatchApplier::CorrectElementParameters(ByteSinkSet *predicted, ByteSource *diff,
                                                           ByteSourceSet *corrected)
{
    return ApplyStreamCorrection(predicted, diff, corrected, &m_correctedParametersStorage);
}

// A patcher that leaves part of its subset unread, or subsets left after the last patcher, give
// PATCH_STREAM_LEFTOVER, so the corrected stream must match the element count exactly.
PatchStatus EnsemblePatchApplier::TransformElements(ByteSourceSet *correctedParameters, ByteSinkSet *transformed)
{
    for (auto &patcher : m_patchers) {
        ByteSourceSet parameters;
        if (!correctedParameters->TakeSet(&parameters))
            return PATCH_STREAM_ERROR;
        ByteSinkSet encoded;
        const PatchStatus status = patcher->EncodeElement(&parameters, &encoded);
        if (status != PATCH_OK)
            return status;
        if (!parameters.IsConsumed())
            return PATCH_STREAM_LEFTOVER;
        if (!transformed->AppendSet(&encoded))
            return PATCH_STREAM_ERROR;
    }
    if (!correctedParameters->IsConsumed())
        return PATCH_STREAM_LEFTOVER;
    return PATCH_OK;
}

PatchStatus EnsemblePatchApplier::CorrectTransformedElements(ByteSinkSet *transformed, ByteSource *diff,
                                                             ByteSourceSet *corrected)
{
    return ApplyStreamCorrection(transformed, diff, corrected, &m_correctedElementsStorage);
}

// With an empty sink and a 1000-byte old file, the sink grows to 1000 unwritten bytes,
// m_reassembledStart becomes 1000 and the elements are appended from there.
PatchStatus EnsemblePatchApplier::ReassembleOutput(ByteSourceSet *correctedElements, ByteSink *base)
{
    if (base->Failed() || !base->Reserve(static_cast<uint64_t>(base->Size()) + m_outputSizePrediction))
        return PATCH_STREAM_ERROR;
    // Room for the old file, which fails as writing it would; the final
    // diff reads the old file where it is.
    if (!base->Extend(m_oldLength))
        return PATCH_STREAM_ERROR;
    m_reassembledStart = base->Size();
    for (auto &patcher : m_patchers) {
        ByteSourceSet element;
        if (!correctedElements->TakeSet(&element))
            return PATCH_STREAM_ERROR;
        const PatchStatus status = patcher->ReassembleElement(&element, base);
        if (status != PATCH_OK)
            return status;
        if (!element.IsConsumed())
            return PATCH_STREAM_LEFTOVER;
    }
    if (!correctedElements->IsConsumed())
        return PATCH_STREAM_LEFTOVER;
    // The corrected set points into this storage; it is not read again.
    m_correctedElementsStorage.Release();
    return PATCH_OK;
}

// The diff sees its old data as two parts, the old region and the reassembled elements, so the
// base's unwritten first bytes are never read. With 10 bytes already in `out` and 500 appended,
// the checksum covers bytes 10 to 509.
PatchStatus EnsemblePatchApplier::ApplyFinalDiff(const ByteSink &base, ByteSource *diff, ByteSink *out,
                                                 bool releaseUsed) const
{
    // The sink may already hold bytes of the caller's; they are neither
    // part of the new file nor of its checksum.
    const uint32_t before = out->Size();
    OldDataParts parts;
    parts.first = m_oldStart;
    parts.firstLength = m_oldLength;
    parts.second = base.Data() + m_reassembledStart;
    parts.secondLength = base.Size() - m_reassembledStart;
    if (!ApplyBinaryDiffParts(parts, diff, out, false, releaseUsed))
        return PATCH_FAILED;
    if (ComputeChecksum(out->Data() + before, out->Size() - before) != m_targetChecksum)
        return PATCH_CRC_MISMATCH;
    return PATCH_OK;
}

} // namespace vnpatch

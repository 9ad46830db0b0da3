/*
 * Builds the patcher for one element of the old data. It reads the element's offset and length
 * from the patch and checks them against the old data. It then encodes that old region into
 * serialized program streams, or takes a result worked out ahead. Finally, it assembles the
 * corrected streams into output bytes. ReadParameters must run before EncodeElement, which uses
 * the stored offset and length.
 */
#include "transformationpatcher.h"

#include "disassembledprogram.h"
#include "encodedprogram.h"
#include "executabledetection.h"
#include "speculativetransform.h"
#include "streams.h"

namespace vnpatch {

TransformationPatcher::~TransformationPatcher() = default;

PatchStatus PatcherX86_32::ReadParameters(ByteSource *parameters)
{
    // A stream that ends before both varints are read counts as out of range too.
    if (!parameters->ReadVarUInt32(&m_elementOffset) || !parameters->ReadVarUInt32(&m_elementLength))
        return PATCH_ELEMENT_OUT_OF_RANGE;
    // Subtracting avoids overflowing offset plus length: with an old length of 100 and an offset
    // of 90, a length of 20 fails because 20 > 10.
    if (m_elementOffset > m_oldLength || m_elementLength > m_oldLength - m_elementOffset)
        return PATCH_ELEMENT_OUT_OF_RANGE;
    return PATCH_OK;
}

PatchStatus PatcherX86_32::PredictParameters(ByteSinkSet *)
{
    // The element's place is all it needs, and the patch states it.
    return PATCH_OK;
}

PatchStatus PatcherX86_32::EncodeElement(ByteSourceSet *correctedParameters, ByteSinkSet *transformed)
{
    // No corrected parameters are expected, so any unread bytes fail.
    if (!correctedParameters->IsConsumed())
        return PATCH_FAILED;
    PatchStatus status;
    // True means the speculative result covered exactly this region and status holds its outcome.
    if (m_speculative && m_speculative->Take(m_elementOffset, m_elementLength, &status, transformed))
        return status;
    return TransformRegion(m_oldStart + m_elementOffset, m_elementLength, transformed);
}

PatchStatus PatcherX86_32::TransformRegion(const uint8_t *start, size_t length, ByteSinkSet *transformed)
{
    DisassembledProgram *program = nullptr;
    PatchStatus status = DisassembleExecutable(start, length, &program);
    if (status != PATCH_OK)
        return status;
    status = TrimProgramLabels(program);
    // Each program is freed on every path once it exists.
    if (status != PATCH_OK) {
        FreeDisassembledProgram(program);
        return status;
    }
    EncodedProgram *encoded = nullptr;
    status = EncodeProgram(program, &encoded);
    FreeDisassembledProgram(program);
    if (status != PATCH_OK)
        return status;
    status = SaveEncodedProgram(encoded, transformed);
    FreeEncodedProgram(encoded);
    return status;
}

PatchStatus PatcherX86_32::ReassembleElement(ByteSourceSet *correctedElement, ByteSink *out)
{
    EncodedProgram *encoded = nullptr;
    PatchStatus status = LoadEncodedProgram(correctedElement, &encoded);
    if (status != PATCH_OK)
        return status;
    status = AssembleEncodedProgram(encoded, out);
    FreeEncodedProgram(encoded);
    return status;
}

} // namespace vnpatch

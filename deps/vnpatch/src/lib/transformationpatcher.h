// Element patchers of an ensemble patch. Each element of the old file (one
// executable inside it) gets a patcher that reads the element's place from
// the patch, turns the old element into its encoded program and, after the
// patch has corrected that program, assembles the new element's bytes.
#pragma once

#include "patchstatus.h"

#include <cstddef>
#include <cstdint>

namespace vnpatch {

class ByteSink;
class ByteSinkSet;
class ByteSource;
class ByteSourceSet;
class SpeculativeTransform;

class TransformationPatcher
{
public:
    TransformationPatcher() = default;
    virtual ~TransformationPatcher();
    TransformationPatcher(const TransformationPatcher &) = delete;
    TransformationPatcher &operator=(const TransformationPatcher &) = delete;

    // Reads the element's own parameters from the transformation stream.
    virtual PatchStatus ReadParameters(ByteSource *parameters) = 0;
    // Writes what the patcher expects the element's parameters to be.
    virtual PatchStatus PredictParameters(ByteSinkSet *predicted) = 0;
    // Turns the old element into the form that the patch corrects.
    virtual PatchStatus EncodeElement(ByteSourceSet *correctedParameters, ByteSinkSet *transformed) = 0;
    // Appends the bytes of the corrected element to the output.
    virtual PatchStatus ReassembleElement(ByteSourceSet *correctedElement, ByteSink *out) = 0;
};

// The one patcher of this format: every executable kind is encoded through
// the disassembler that accepts it, whatever kind the patch names.
class PatcherX86_32 : public TransformationPatcher
{
public:
    PatcherX86_32(const uint8_t *oldStart, size_t oldLength) : m_oldStart(oldStart), m_oldLength(oldLength) {}

    PatchStatus ReadParameters(ByteSource *parameters) override;
    PatchStatus PredictParameters(ByteSinkSet *predicted) override;
    PatchStatus EncodeElement(ByteSourceSet *correctedParameters, ByteSinkSet *transformed) override;
    PatchStatus ReassembleElement(ByteSourceSet *correctedElement, ByteSink *out) override;

    // The encoded program of `length` old bytes at `start`, in `transformed`.
    static PatchStatus TransformRegion(const uint8_t *start, size_t length, ByteSinkSet *transformed);
    // A transform worked out ahead, taken if it is for this element.
    void SetSpeculativeTransform(SpeculativeTransform *speculative) { m_speculative = speculative; }

    uint32_t ElementOffset() const { return m_elementOffset; }
    uint32_t ElementLength() const { return m_elementLength; }

private:
    const uint8_t *m_oldStart;
    size_t m_oldLength;
    uint32_t m_elementOffset = 0;
    uint32_t m_elementLength = 0;
    SpeculativeTransform *m_speculative = nullptr;
};

} // namespace vnpatch

// The table form of a disassembled executable: nine tables of 32-bit
// numbers and bytes that serialize into streams 0 to 8 of a stream set and
// assemble back into the executable's bytes, regenerating its relocation
// tables. Patches diff and correct this form, so its layout and the
// assembler's rules are part of the patch format.
#pragma once

#include "executablekind.h"
#include "growablearray.h"
#include "patchstatus.h"

#include <cstdint>

namespace vnpatch {

class ByteSink;
class ByteSinkSet;
class ByteSource;
class ByteSourceSet;

enum EncodedOp : uint32_t {
    OP_ORIGIN = 0,
    OP_COPY = 1,
    OP_COPY_BYTE = 2,
    OP_REL32 = 3,
    OP_ABS32 = 4,
    OP_PE_RELOCS = 5,
    OP_ELF_RELOCS = 6,
    OP_ELF_ARM_RELOCS = 7,
    OP_PE64_RELOCS = 8,
    // 0x1000 to 0x5FFF: an ARM branch, the compressed op of armbranch.h.
};

constexpr uint32_t kEncodedProgramStreams = 9;

class EncodedProgram
{
public:
    EncodedProgram() = default;
    EncodedProgram(const EncodedProgram &) = delete;
    EncodedProgram &operator=(const EncodedProgram &) = delete;

    uint64_t ImageBase() const { return m_imageBase; }
    void SetImageBase(uint64_t imageBase) { m_imageBase = imageBase; }

    // Building, in this order: label RVAs, gap filling, one append per
    // instruction. Each returns a success flag.
    bool SetAbs32LabelRVA(int32_t index, uint32_t rva);
    bool SetRel32LabelRVA(int32_t index, uint32_t rva);
    // Label indexes that nothing set take the RVA of the entry before them.
    void FillLabelGaps();
    bool AppendOrigin(uint32_t rva);
    // n bytes copied verbatim; consecutive copies merge into one OP_COPY.
    bool AppendCopy(uint32_t n, const uint8_t *bytes);
    bool AppendRel32(int32_t labelIndex);
    bool AppendAbs32(int32_t labelIndex);
    bool AppendRel32Arm(uint16_t compressedOp, int32_t labelIndex);
    // OP_PE_RELOCS for WIN_32_X86, OP_PE64_RELOCS for every other kind.
    bool AppendPeRelocs(ExecutableKind kind);
    bool AppendElfRelocs();
    bool AppendElfArmRelocs();

    // Writes streams 0 to 8 of a set of at least nine streams.
    bool SerializeTo(ByteSinkSet *streams) const;
    // Reads streams 0 to 8 into this (new) program; each must be consumed.
    bool DeserializeFrom(ByteSourceSet *streams);
    // Appends the executable's bytes to the sink. Performed once per
    // program: it records the absolute locations it writes.
    bool AssembleInto(ByteSink *sink);

    // One diagnostic entry with the table sizes.
    void LogSummary() const;

    const GrowableArray<uint32_t> &Abs32Rvas() const { return m_abs32Rvas; }
    const GrowableArray<uint32_t> &Rel32Rvas() const { return m_rel32Rvas; }
    const GrowableArray<uint32_t> &Ops() const { return m_ops; }
    const GrowableArray<uint32_t> &Origins() const { return m_origins; }
    const GrowableArray<uint32_t> &CopyCounts() const { return m_copyCounts; }
    const GrowableArray<uint8_t> &CopyBytes() const { return m_copyBytes; }
    const GrowableArray<uint32_t> &Rel32Ix() const { return m_rel32Ix; }
    const GrowableArray<uint32_t> &Abs32Ix() const { return m_abs32Ix; }
    const GrowableArray<uint32_t> &Abs32Relocs() const { return m_abs32Relocs; }

private:
    bool AppendOp(uint32_t op) { return m_ops.Append(op); }
    bool WritePeRelocs(ByteSink *sink, uint16_t type);
    bool WriteElfRelocs(ByteSink *sink, uint32_t type);
    void SortRelocs();

    uint64_t m_imageBase = 0;
    GrowableArray<uint32_t> m_rel32Rvas;
    GrowableArray<uint32_t> m_abs32Rvas;
    GrowableArray<uint32_t> m_ops;
    GrowableArray<uint32_t> m_origins;
    GrowableArray<uint32_t> m_copyCounts;
    GrowableArray<uint8_t> m_copyBytes;
    GrowableArray<uint32_t> m_rel32Ix;
    GrowableArray<uint32_t> m_abs32Ix;
    GrowableArray<uint32_t> m_abs32Relocs;
};

// PATCH_OK, or PATCH_STREAM_ERROR when a stream cannot be written.
PatchStatus SaveEncodedProgram(const EncodedProgram *program, ByteSinkSet *streams);
// PATCH_OK with a new program in *out (free it with FreeEncodedProgram), or
// PATCH_PROGRAM_READ_ERROR with *out null. The streams come from a patch.
PatchStatus LoadEncodedProgram(ByteSourceSet *streams, EncodedProgram **out);
// PATCH_OK, or PATCH_ASSEMBLY_FAILED; on failure the sink may hold part of
// the output.
PatchStatus AssembleEncodedProgram(EncodedProgram *program, ByteSink *sink);
// Null is ignored.
void FreeEncodedProgram(EncodedProgram *program);

} // namespace vnpatch

// One executable as a list of instructions in file order, with every 32-bit
// reference to code or data replaced by a Label standing for its target.
// Disassemblers fill it; TrimLabels and BuildEncodedProgram turn it into the
// table form that patches are made against.
#pragma once

#include "executablekind.h"
#include "growablearray.h"
#include "patchstatus.h"

#include <cstdint>
#include <map>

namespace vnpatch {

class EncodedProgram;

// A reference target. Owned by the label map of the program that made it.
struct Label
{
    uint32_t rva = 0;
    // Number within its map in RVA order; -1 while unassigned.
    int32_t index = -1;
    // References made to it.
    int32_t count = 0;
};

// Kept in the low 4 bits of an instruction's first word.
enum InstructionOp : uint32_t {
    INSN_ORIGIN = 0,          // following instructions start at an RVA
    INSN_PE_RELOCS = 1,       // place of the PE base-relocation table
    INSN_ELF_RELOCS = 2,      // place of the ELF x86 relocation entries
    INSN_BYTE = 3,            // one byte, kept in bits 4 to 11 of the first word
    INSN_REL32 = 4,           // 32-bit relative displacement to a rel32 label
    INSN_ABS32 = 5,           // 32-bit absolute address of an abs32 label
    INSN_REL32_ARM = 6,       // ARM or Thumb branch to a rel32 label
    INSN_ELF_ARM_RELOCS = 7,  // place of the ELF ARM relocation entries
    INSN_BYTES = 8,           // a run of the file's bytes
};

class Instruction
{
public:
    InstructionOp Op() const { return static_cast<InstructionOp>(m_word & 0xF); }
    // Bits 4 to 31 of the first word; the byte value of an INSN_BYTE.
    uint32_t Info() const { return m_word >> 4; }

protected:
    explicit Instruction(InstructionOp op, uint32_t info = 0) : m_word(op | info << 4) {}

private:
    uint32_t m_word;
};

class OriginInstruction : public Instruction
{
public:
    explicit OriginInstruction(uint32_t rva) : Instruction(INSN_ORIGIN), m_rva(rva) {}
    uint32_t Rva() const { return m_rva; }

private:
    uint32_t m_rva;
};

// INSN_PE_RELOCS, INSN_ELF_RELOCS, INSN_ELF_ARM_RELOCS and INSN_BYTE.
class PlainInstruction : public Instruction
{
public:
    explicit PlainInstruction(InstructionOp op, uint32_t info = 0) : Instruction(op, info) {}
};

// INSN_REL32 and INSN_ABS32.
class LabelInstruction : public Instruction
{
public:
    LabelInstruction(InstructionOp op, Label *label) : Instruction(op), m_label(label) {}
    Label *GetLabel() const { return m_label; }

private:
    Label *m_label;
};

class Rel32ArmInstruction : public Instruction
{
public:
    Rel32ArmInstruction(uint16_t compressedOp, Label *label, const uint8_t *armOp, uint16_t opSize)
        : Instruction(INSN_REL32_ARM), m_label(label), m_compressedOp(compressedOp), m_armOp(armOp), m_opSize(opSize)
    {
    }
    Label *GetLabel() const { return m_label; }
    uint16_t CompressedOp() const { return m_compressedOp; }
    // The branch's bytes in the file, OpSize() of them.
    const uint8_t *ArmOp() const { return m_armOp; }
    uint16_t OpSize() const { return m_opSize; }

private:
    Label *m_label;
    uint16_t m_compressedOp;
    const uint8_t *m_armOp;
    uint16_t m_opSize;
};

class BytesInstruction : public Instruction
{
public:
    BytesInstruction(const uint8_t *bytes, uint32_t length) : Instruction(INSN_BYTES), m_bytes(bytes), m_length(length) {}
    const uint8_t *Bytes() const { return m_bytes; }
    uint32_t Length() const { return m_length; }

private:
    const uint8_t *m_bytes;
    uint32_t m_length;
};

class DisassembledProgram
{
public:
    using LabelMap = std::map<uint32_t, Label>;

    // A rel32 label used at most this often on ARM is dropped by TrimLabels.
    static constexpr int32_t kArmLabelTrimThreshold = 5;

    explicit DisassembledProgram(ExecutableKind kind);
    ~DisassembledProgram();
    DisassembledProgram(const DisassembledProgram &) = delete;
    DisassembledProgram &operator=(const DisassembledProgram &) = delete;

    ExecutableKind Kind() const { return m_kind; }
    uint64_t ImageBase() const { return m_imageBase; }
    void SetImageBase(uint64_t imageBase) { m_imageBase = imageBase; }

    // Each put appends one instruction; false means the program is unusable
    // (out of memory, or more than 0x3FFFFFFF instructions).
    bool PutOrigin(uint32_t rva);
    bool PutPeRelocs();
    bool PutElfRelocs();
    bool PutElfArmRelocs();
    // Appends the shared instruction for the low 8 bits of the value.
    bool PutByte(uint32_t value);
    // A run of the file's bytes; they must outlive the program.
    bool PutBytes(const uint8_t *bytes, uint32_t length);
    // A null label (a failed lookup) is logged and refused.
    bool PutRel32(Label *label);
    bool PutAbs32(Label *label);
    bool PutRel32Arm(uint16_t compressedOp, Label *label, const uint8_t *armOp, uint16_t opSize);

    // The label of an address, created on first use; every call counts one
    // use. Null when the label cannot be allocated.
    Label *Rel32LabelAt(uint32_t rva);
    Label *Abs32LabelAt(uint32_t rva);

    // Numbers the abs32 labels, then the rel32 labels, 0, 1, 2, ... in RVA
    // order. Every disassembler calls it at the end of a successful run.
    void NumberLabels();

    // For ELF ARM programs: drops rel32 labels used at most five times and
    // turns their branches back into plain bytes. Other kinds: no change.
    bool TrimLabels();

    // The table form of the program, or null on failure. The caller frees
    // it with FreeEncodedProgram.
    EncodedProgram *BuildEncodedProgram() const;

    // Sets every label index to -1.
    void UnassignIndexes();
    // Gives indexes to labels that have none, keeping assigned ones.
    void AssignRemainingIndexes();
    // Use counts of the indexed rel32 labels, one per line, on stdout.
    void PrintLabelCounts() const;

    // The label an instruction refers to: abs32 for INSN_ABS32, rel32 for
    // INSN_REL32 and INSN_REL32_ARM; null otherwise.
    static Label *InstructionAbs32Label(const Instruction *instruction);
    static Label *InstructionRel32Label(const Instruction *instruction);

    const GrowableArray<Instruction *> &Instructions() const { return m_instructions; }
    const LabelMap &Rel32Labels() const { return m_rel32Labels; }
    const LabelMap &Abs32Labels() const { return m_abs32Labels; }

private:
    bool Emit(Instruction *instruction);
    bool BuildByteCache();
    // Instructions live in blocks of their own, freed with the program:
    // millions of them, each as small as a heap allocation's overhead.
    void *AllocateInstruction(size_t size);
    template <typename T, typename... Arguments>
    T *MakeInstruction(Arguments... arguments);

    static constexpr size_t kInstructionBlockSize = size_t{4} << 20;
    static constexpr size_t kInstructionAlignment = 8;

    const ExecutableKind m_kind;
    // 256 shared INSN_BYTE instructions, one per byte value.
    PlainInstruction **m_byteCache = nullptr;
    void *m_block = nullptr; // the newest block; each starts with a link to the one before
    size_t m_blockUsed = 0;
    uint64_t m_imageBase = 0;
    GrowableArray<Instruction *> m_instructions;
    LabelMap m_rel32Labels;
    LabelMap m_abs32Labels;
};

// PATCH_OK, or PATCH_TRIM_FAILED when the labels cannot be trimmed.
PatchStatus TrimProgramLabels(DisassembledProgram *program);

// Clears *out first; PATCH_OK with a new program in *out, or PATCH_FAILED.
PatchStatus EncodeProgram(const DisassembledProgram *program, EncodedProgram **out);

} // namespace vnpatch

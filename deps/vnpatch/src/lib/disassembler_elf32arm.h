// ELF disassembler for ARM and Thumb executables and shared objects.
#pragma once

#include "disassembler_elf.h"

namespace vnpatch {

class DisassemblerElf32ARM : public DisassemblerElf32
{
public:
    // An ARM or Thumb branch; its rva is the address of the instruction.
    class TypedRVAARM : public TypedRVA
    {
    public:
        TypedRVAARM(uint32_t kind, uint32_t rva) : TypedRVA(rva), m_kind(kind) {}
        bool DecodeRelativeTarget(const uint8_t *operand) override;
        bool EmitReference(DisassembledProgram *program, uint32_t target) override;
        uint16_t InstructionSize() const override;

        uint32_t BranchKind() const { return m_kind; }
        uint16_t CompressedOp() const { return m_compressedOp; }

    private:
        uint32_t m_kind;
        uint16_t m_compressedOp = 0;
        const uint8_t *m_armOp = nullptr;
    };

    DisassemblerElf32ARM(const uint8_t *start, size_t length) : DisassemblerElf32(start, length) {}

    ExecutableKind Kind() const override { return ELF_32_ARM; }

    // The branch coding of armbranch.h under the names this class gives it.
    static bool CompressBranch(uint32_t kind, uint32_t instruction, uint32_t rva, uint16_t *compressedOp,
                               uint32_t *relativeTarget);
    static bool DecompressBranch(uint32_t kind, uint16_t compressedOp, uint32_t relativeTarget,
                                 uint32_t *instruction);

protected:
    uint16_t ExpectedMachine() const override { return 40; }
    bool RelocationToRVA(const Relocation &entry, uint32_t *rva) const override;
    bool EmitRelocationSection(const SectionHeader &section, DisassembledProgram *program) override;
    bool ScanSectionForRel32(const SectionHeader &section) override;
};

} // namespace vnpatch

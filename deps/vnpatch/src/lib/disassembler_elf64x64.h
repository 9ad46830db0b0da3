// ELF disassembler for x86-64 executables and shared objects. x86-64 uses
// RELA relocations, so these files have no absolute references: only the
// relative displacements are turned into labels.
#pragma once

#include "disassembler_elf.h"

namespace vnpatch {

class DisassemblerElf64X64 : public DisassemblerElf64
{
public:
    // A 32-bit displacement of a call, jump, conditional jump or
    // RIP-relative operand.
    class TypedRVAX64 : public TypedRVA
    {
    public:
        explicit TypedRVAX64(uint32_t rva) : TypedRVA(rva) {}
        bool DecodeRelativeTarget(const uint8_t *operand) override;
        bool EmitReference(DisassembledProgram *program, uint32_t target) override;
        uint16_t InstructionSize() const override { return 4; }
    };

    DisassemblerElf64X64(const uint8_t *start, size_t length) : DisassemblerElf64(start, length) {}

    ExecutableKind Kind() const override { return ELF_64_X64; }

protected:
    uint16_t ExpectedMachine() const override { return 62; }
    bool RelocationToRVA(const Relocation &entry, uint32_t *rva) const override;
    bool EmitRelocationSection(const SectionHeader &section, DisassembledProgram *program) override;
    bool ScanSectionForRel32(const SectionHeader &section) override;
};

} // namespace vnpatch

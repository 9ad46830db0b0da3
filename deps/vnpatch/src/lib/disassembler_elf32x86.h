// ELF disassembler for i386 executables and shared objects.
#pragma once

#include "disassembler_elf.h"

namespace vnpatch {

class DisassemblerElf32X86 : public DisassemblerElf32
{
public:
    // A 32-bit displacement of a call, jump or conditional jump.
    class TypedRVAX86 : public TypedRVA
    {
    public:
        explicit TypedRVAX86(uint32_t rva) : TypedRVA(rva) {}
        bool DecodeRelativeTarget(const uint8_t *operand) override;
        bool EmitReference(DisassembledProgram *program, uint32_t target) override;
        uint16_t InstructionSize() const override { return 4; }
    };

    DisassemblerElf32X86(const uint8_t *start, size_t length) : DisassemblerElf32(start, length) {}

    ExecutableKind Kind() const override { return EXE_ELF_32_X86; }

protected:
    uint16_t ExpectedMachine() const override { return 3; }
    bool RelocationToRVA(const Relocation &entry, uint32_t *rva) const override;
    bool EmitRelocationSection(const SectionHeader &section, DisassembledProgram *program) override;
    bool ScanSectionForRel32(const SectionHeader &section) override;
};

} // namespace vnpatch

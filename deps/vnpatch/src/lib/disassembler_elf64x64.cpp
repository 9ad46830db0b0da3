/*
 * Handles x86-64 ELF files through relative references only. No relocation becomes an absolute
 * location, and relocation sections are copied byte for byte. The shared scan runs with its x86-64
 * forms enabled.
 */
#include "disassembler_elf64x64.h"

#include "disassembledprogram.h"
#include "disassembler_elfx86scan.h"

namespace vnpatch {

bool DisassemblerElf64X64::TypedRVAX64::DecodeRelativeTarget(const uint8_t *operand)
{
    // As on i386, the target counts from the end of the 4-byte displacement, so it is rva plus
    // this value.
    SetRelativeTarget(static_cast<int32_t>(LoadDisplacement(operand) + 4));
    return true;
}

bool DisassemblerElf64X64::TypedRVAX64::EmitReference(DisassembledProgram *program, uint32_t target)
{
    return program->PutRel32(program->Rel32LabelAt(target));
}

bool DisassemblerElf64X64::RelocationToRVA(const Relocation &, uint32_t *) const
{
    return false;
}

bool DisassemblerElf64X64::EmitRelocationSection(const SectionHeader &section, DisassembledProgram *program)
{
    return EmitBytes(section.offset, static_cast<uint64_t>(section.offset) + section.size, program);
}

bool DisassemblerElf64X64::ScanSectionForRel32(const SectionHeader &section)
{
    ScanX86SectionForRel32<TypedRVAX64>(*this, PointerAt(static_cast<size_t>(section.offset)), section, true,
                                        [this](std::unique_ptr<TypedRVA> record) { AddRel32(std::move(record)); });
    return true;
}

} // namespace vnpatch

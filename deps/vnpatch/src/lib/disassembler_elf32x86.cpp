/*
 * Maps i386 ELF files onto program entries. Relative relocations become absolute locations, and
 * the shared x86 scan finds call and jump displacements. A relocation section whose leading
 * entries are exactly those locations becomes one PutElfRelocs entry followed by its remaining
 * bytes.
 */
#include "disassembler_elf32x86.h"

#include "disassembledprogram.h"
#include "disassembler_elfx86scan.h"

namespace vnpatch {

namespace {
constexpr uint32_t kRelocationRelative = 8; // R_386_RELATIVE, symbol index 0
}

bool DisassemblerElf32X86::TypedRVAX86::DecodeRelativeTarget(const uint8_t *operand)
{
    // The rva is the displacement's address and i386 counts from its end. Example: displacement
    // 0x10 at 0x1001 gives 0x14, so the target is 0x1015.
    SetRelativeTarget(static_cast<int32_t>(LoadDisplacement(operand) + 4));
    return true;
}

bool DisassemblerElf32X86::TypedRVAX86::EmitReference(DisassembledProgram *program, uint32_t target)
{
    return program->PutRel32(program->Rel32LabelAt(target));
}

bool DisassemblerElf32X86::RelocationToRVA(const Relocation &entry, uint32_t *rva) const
{
    if (entry.info != kRelocationRelative)
        return false;
    *rva = entry.offset;
    return true;
}

bool DisassemblerElf32X86::EmitRelocationSection(const SectionHeader &section, DisassembledProgram *program)
{
    const uint64_t sectionEnd = static_cast<uint64_t>(section.offset) + section.size;
    const std::vector<uint32_t> &locations = Abs32Locations();
    uint64_t count = 0;
    if (!RelocationCount(section, &count))
        return false;
    // Copied unchanged when nothing can match. A bad entry count fails instead.
    if (locations.empty() || count < locations.size())
        return EmitBytes(section.offset, sectionEnd, program);
    // The entries are regenerated from the absolute locations only when they
    // are exactly those locations, in order, at the start of the section.
    for (size_t k = 0; k < locations.size(); ++k) {
        const Relocation entry = RelocationAt(section, k);
        if (entry.info != kRelocationRelative || entry.offset != locations[k])
            return EmitBytes(section.offset, sectionEnd, program);
    }
    if (!program->PutElfRelocs())
        return false;
    // Skips the matched entries: three locations skip 24 bytes.
    return EmitBytes(section.offset + static_cast<uint64_t>(Elf32Layout::kRelocationSize) * locations.size(),
                     sectionEnd, program);
}

bool DisassemblerElf32X86::ScanSectionForRel32(const SectionHeader &section)
{
    // false leaves RIP-relative forms out of the scan, and the scan cannot fail.
    ScanX86SectionForRel32<TypedRVAX86>(*this, PointerAt(static_cast<size_t>(section.offset)), section, false,
                                        [this](std::unique_ptr<TypedRVA> record) { AddRel32(std::move(record)); });
    return true;
}

} // namespace vnpatch

/*
 * Turns ARM and Thumb ELF relocations and branches into program entries. RelocationToRVA keeps
 * only relative relocations as absolute locations. ScanSectionForRel32 steps through a code
 * section by halfwords and decodes each branch it recognises through a TypedRVAARM, keeping it
 * when its target lies in a LOAD segment. Each kept record holds its kind, a pointer to its
 * original bytes and a compressed opcode for EmitReference. EmitRelocationSection swaps the
 * entries that match the absolute locations for one PutElfArmRelocs entry.
 */
#include "disassembler_elf32arm.h"

#include "armbranch.h"
#include "disassembledprogram.h"

namespace vnpatch {

namespace {

constexpr uint32_t kRelocationRelative = 23; // R_ARM_RELATIVE, symbol index 0

// Little-endian halfword in the low 16 bits, so callers can shift it into either half of a word.
uint32_t LoadHalf(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

} // namespace

bool DisassemblerElf32ARM::CompressBranch(uint32_t kind, uint32_t instruction, uint32_t rva, uint16_t *compressedOp,
                                          uint32_t *relativeTarget)
{
    return CompressArmBranch(kind, instruction, rva, compressedOp, relativeTarget);
}

bool DisassemblerElf32ARM::DecompressBranch(uint32_t kind, uint16_t compressedOp, uint32_t relativeTarget,
                                            uint32_t *instruction)
{
    return DecompressArmBranch(kind, compressedOp, relativeTarget, instruction);
}

bool DisassemblerElf32ARM::TypedRVAARM::DecodeRelativeTarget(const uint8_t *operand)
{
    uint32_t instruction = 0;
    switch (m_kind) {
    case ARM_BRANCH_THUMB_COND:
    case ARM_BRANCH_THUMB:
        instruction = LoadHalf(operand);
        break;
    case ARM_BRANCH_ARM:
        // ARM words are little-endian, so the second halfword becomes the high half.
        instruction = LoadHalf(operand) | LoadHalf(operand + 2) << 16;
        break;
    case ARM_BRANCH_THUMB2_LINK:
    case ARM_BRANCH_THUMB2_COND:
        // Thumb-2: the first halfword is the high half.
        instruction = LoadHalf(operand) << 16 | LoadHalf(operand + 2);
        break;
    default:
        return false;
    }
    // Points into the scanned section bytes and is handed on unchanged by EmitReference.
    m_armOp = operand;
    uint32_t relativeTarget = 0;
    // A branch that cannot be compressed makes the whole section scan fail.
    if (!CompressBranch(m_kind, instruction, Rva(), &m_compressedOp, &relativeTarget))
        return false;
    SetRelativeTarget(static_cast<int32_t>(relativeTarget));
    return true;
}

bool DisassemblerElf32ARM::TypedRVAARM::EmitReference(DisassembledProgram *program, uint32_t target)
{
    // The target's label goes out together with the compressed opcode, the original bytes and the
    // size they cover.
    return program->PutRel32Arm(m_compressedOp, program->Rel32LabelAt(target), m_armOp, InstructionSize());
}

uint16_t DisassemblerElf32ARM::TypedRVAARM::InstructionSize() const
{
    return ArmBranchSize(m_kind);
}

bool DisassemblerElf32ARM::RelocationToRVA(const Relocation &entry, uint32_t *rva) const
{
    if (entry.info != kRelocationRelative)
        return false;
    *rva = entry.offset;
    return true;
}

bool DisassemblerElf32ARM::EmitRelocationSection(const SectionHeader &section, DisassembledProgram *program)
{
    constexpr uint32_t kEntrySize = Elf32Layout::kRelocationSize;
    const uint64_t sectionEnd = static_cast<uint64_t>(section.offset) + section.size;
    const std::vector<uint32_t> &locations = Abs32Locations();
    // With no absolute locations nothing is regenerated, so the section is copied without reading
    // its entries.
    if (locations.empty())
        return EmitBytes(section.offset, sectionEnd, program);
    uint64_t count = 0;
    if (!RelocationCount(section, &count))
        return false;

    uint64_t position = section.offset;
    uint64_t entry = 0;
    // Leading entries up to the first absolute location go out one by one.
    if (count > 0 && RelocationAt(section, 0).offset != locations[0]) {
        while (entry < count && RelocationAt(section, entry).offset != locations[0]) {
            if (!EmitBytes(position, position + kEntrySize, program))
                return false;
            position += kEntrySize;
            ++entry;
        }
    }
    if (count < locations.size())
        return EmitBytes(position, sectionEnd, program);

    // Example: entry offsets 0x50, 0x100, 0x104 and locations 0x100, 0x104. The 0x50 entry goes
    // out raw, the next two match, and copying resumes 24 bytes into the section.
    for (size_t k = 0; k < locations.size(); ++k) {
        if (entry >= count)
            return EmitBytes(position, sectionEnd, program);
        const Relocation relocation = RelocationAt(section, entry);
        position += kEntrySize;
        ++entry;
        // The entries compared so far, the mismatching one included, are
        // not emitted: the encoding drops them.
        if (relocation.info != kRelocationRelative || relocation.offset != locations[k])
            return EmitBytes(position, sectionEnd, program);
    }
    // Reached only when every location matched its entry, in order.
    if (!program->PutElfArmRelocs())
        return false;
    return EmitBytes(position, sectionEnd, program);
}

bool DisassemblerElf32ARM::ScanSectionForRel32(const SectionHeader &section)
{
    const uint8_t *bytes = PointerAt(section.offset);
    const uint64_t size = section.size;
    const uint32_t address = section.addr;
    uint64_t p = 0;
    // Toggles with every halfword stepped over; ARM words are looked for
    // only while it is set.
    bool aligned = true;
    while (p < size) {
        const uint64_t remaining = size - p;
        int kind = -1;
        uint32_t half = 0;
        // Thumb halfword patterns are tried first. A halfword match needs 3 bytes left and a
        // four-byte match needs 5.
        if (remaining >= 3) {
            half = LoadHalf(bytes + p);
            if ((half & 0xF000) == 0xD000)
                kind = ARM_BRANCH_THUMB_COND;
            else if ((half & 0xF800) == 0xE000)
                kind = ARM_BRANCH_THUMB;
        }
        if (kind < 0 && remaining >= 5) {
            const uint32_t thumb2 = half << 16 | LoadHalf(bytes + p + 2);
            // Thumb-2 pairs are tried at any halfword position, and the tested bits choose between
            // the linking and the conditional kind.
            if ((thumb2 & 0xF8008000) == 0xF0008000) {
                kind = (thumb2 & 0x5000) != 0 ? ARM_BRANCH_THUMB2_LINK : ARM_BRANCH_THUMB2_COND;
            } else if (aligned) {
                const uint32_t word = half | LoadHalf(bytes + p + 2) << 16;
                if ((word & 0x0E000000) == 0x0A000000)
                    kind = ARM_BRANCH_ARM;
            }
        }
        // No pattern: advance one halfword and flip the alignment.
        if (kind < 0) {
            p += 2;
            aligned = !aligned;
            continue;
        }
        std::unique_ptr<TypedRVA> record(new TypedRVAARM(static_cast<uint32_t>(kind), address + static_cast<uint32_t>(p)));
        if (!record->DecodeRelativeTarget(bytes + p))
            return false;
        // Computed in 32 bits, so backward branches wrap: rva 0x1000 with relative target -0x10
        // gives 0xFF0. An out-of-segment candidate is treated as data.
        if (IsInLoadSegment(static_cast<uint32_t>(record->Rva() + static_cast<uint32_t>(record->RelativeTarget())))) {
            p += record->InstructionSize();
            AddRel32(std::move(record));
            // After a kept branch the next position counts as aligned, whatever the branch size.
            aligned = true;
        } else {
            p += 2;
            aligned = !aligned;
        }
    }
    return true;
}

} // namespace vnpatch

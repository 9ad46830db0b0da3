// The byte scan shared by the i386 and x86-64 ELF disassemblers: finds the
// 32-bit displacements of relative calls, jumps and conditional jumps (and,
// on x86-64, of RIP-relative operands) in a code section.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace vnpatch {

inline uint32_t LoadDisplacement(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Calls accept(q) with the offset of each candidate displacement within the
// `size` bytes at `bytes`; accept returns true when it keeps the reference,
// and the scan then goes on after the displacement, else at the next byte.
template <typename Accept>
void ScanX86Displacements(const uint8_t *bytes, uint64_t size, bool x64, Accept accept)
{
    uint64_t p = 0;
    while (p < size) {
        const uint64_t remaining = size - p;
        const uint8_t b0 = bytes[p];
        uint64_t q = 0;
        if (remaining >= 5 && (b0 == 0xE8 || b0 == 0xE9)) {
            q = p + 1; // call / jmp rel32
        } else if (remaining >= 6 && b0 == 0x0F) {
            const uint8_t b1 = bytes[p + 1];
            if ((b1 & 0xF0) == 0x80 && b1 != 0x8A && b1 != 0x8B)
                q = p + 2; // jcc rel32, except jp / jnp
        }
        if (x64) {
            if (remaining >= 6 && b0 == 0xFF && (bytes[p + 1] == 0x15 || bytes[p + 1] == 0x25))
                q = p + 2; // call / jmp [rip + disp32]
            if (remaining >= 7 && (b0 == 0x48 || b0 == 0x49) && (bytes[p + 1] == 0x8D || bytes[p + 1] == 0x8B) &&
                (bytes[p + 2] & 0xC7) == 0x05)
                q = p + 3; // lea / mov reg, [rip + disp32]
        }
        if (q != 0 && accept(q)) {
            p = q + 4;
            continue;
        }
        ++p;
    }
}

// The rel32 scan of one PROGBITS section of an i386 or x86-64 ELF file.
// Record is the disassembler's TypedRVA kind; a displacement becomes a
// reference when its target, taken in 32 bits, lies in a LOAD segment of
// `elf`, and is then handed to add.
template <typename Record, typename Elf, typename Add>
void ScanX86SectionForRel32(const Elf &elf, const uint8_t *bytes, const typename Elf::SectionHeader &section,
                            bool x64, Add add)
{
    const uint32_t address = static_cast<uint32_t>(section.addr);
    ScanX86Displacements(bytes, section.size, x64, [&](uint64_t q) {
        std::unique_ptr<typename Elf::TypedRVA> record(new Record(address + static_cast<uint32_t>(q)));
        record->DecodeRelativeTarget(bytes + q);
        const uint32_t target = record->Rva() + static_cast<uint32_t>(record->RelativeTarget());
        if (!elf.IsInLoadSegment(target))
            return false;
        add(std::move(record));
        return true;
    });
}

} // namespace vnpatch

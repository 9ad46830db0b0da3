/*
 * Disassembles 32-bit and 64-bit ELF files through one template, whose Layout parameter supplies
 * field offsets and entry sizes. CheckHeader validates the file header and locates the section and
 * program header tables, which later reads index without further checks; it then lowers Length()
 * to the furthest byte any header names. DisassembleInto gathers absolute locations from SHT_REL
 * entries and rel32 locations from PROGBITS sections, and converts both to file offsets. It then
 * walks the sections in table order, emitting gap bytes, PROGBITS contents split around
 * references, and relocation sections. Both location lists are sorted so the emit pass can move
 * cursors through them as the file position increases.
 */
#include "disassembler_elf.h"

#include "disassembledprogram.h"
#include "patchlog.h"

#include <algorithm>
#include <limits>

namespace vnpatch {

namespace {

constexpr uint32_t kElfMagic = 0x464C457F;
constexpr uint16_t kElfTypeExecutable = 2;
constexpr uint16_t kElfTypeShared = 3;
constexpr uint32_t kElfVersionCurrent = 1;

// Offsets and sizes come from the file; a sum that does not fit in 64 bits
// lies beyond any executable, so it saturates instead of wrapping.
uint64_t AddSaturated(uint64_t a, uint64_t b)
{
    // Example: 0xFFFFFFFFFFFFFFF0 + 0x20 gives the maximum value instead of wrapping to 0x10.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

} // namespace

// The branch is on a compile-time size, so a 32-bit layout reads four bytes and a 64-bit layout
// reads eight.
template <typename Layout>
typename DisassemblerElf<Layout>::Word DisassemblerElf<Layout>::LoadWord(const uint8_t *p)
{
    if (sizeof(Word) == 8)
        return static_cast<Word>(LoadU64(p));
    return static_cast<Word>(LoadU32(p));
}

// The index must be below m_sectionCount. CheckHeader verified that the whole table lies within
// Length(), and nothing is checked here.
template <typename Layout>
typename DisassemblerElf<Layout>::SectionHeader DisassemblerElf<Layout>::SectionAt(uint32_t index) const
{
    const uint8_t *p = m_sectionHeaders + static_cast<size_t>(index) * Layout::kSectionHeaderSize;
    SectionHeader section;
    section.type = LoadU32(p + Layout::kShType);
    section.addr = LoadWord(p + Layout::kShAddr);
    section.offset = LoadWord(p + Layout::kShOffset);
    section.size = LoadWord(p + Layout::kShSize);
    section.entsize = LoadWord(p + Layout::kShEntsize);
    return section;
}

// The index must be below m_programHeaderCount, whose table CheckHeader bounded by Length().
template <typename Layout>
typename DisassemblerElf<Layout>::ProgramHeader DisassemblerElf<Layout>::ProgramHeaderAt(uint32_t index) const
{
    const uint8_t *p = m_programHeaders + static_cast<size_t>(index) * Layout::kProgramHeaderSize;
    ProgramHeader header;
    header.type = LoadU32(p + Layout::kPType);
    header.offset = LoadWord(p + Layout::kPOffset);
    header.vaddr = LoadWord(p + Layout::kPVaddr);
    header.filesz = LoadWord(p + Layout::kPFilesz);
    header.memsz = LoadWord(p + Layout::kPMemsz);
    return header;
}

template <typename Layout>
bool DisassemblerElf<Layout>::CheckHeader()
{
    // The minimum length lets the fixed header fields below be loaded unchecked.
    if (Length() < Layout::kMinimumLength)
        return Fail("Too small");
    const uint8_t *header = Start();
    if (LoadU32(header) != kElfMagic)
        return Fail("No Magic Number");
    const uint16_t type = LoadU16(header + 16);
    if (type != kElfTypeExecutable && type != kElfTypeShared)
        return Fail("Not an executable file or shared library");
    if (LoadU16(header + 18) != ExpectedMachine())
        return Fail("Not a supported architecture");
    if (LoadU32(header + 20) != kElfVersionCurrent)
        return Fail("Unknown file version");
    // Entries are read at the layout's size, so a file that declares another entry size is
    // refused.
    if (LoadU16(header + Layout::kShentsize) != Layout::kSectionHeaderSize)
        return Fail("Unexpected section header size");

    // All in 64 bits: a 64-bit offset with a non-zero high half is never
    // below a 32-bit length, and the table ends cannot wrap.
    const uint64_t shoff = LoadWord(header + Layout::kShoff);
    const uint16_t shnum = LoadU16(header + Layout::kShnum);
    // An offset at or past the end is refused even when the table is empty. Example: with length
    // 0x1000, shoff 0xF00 and ten 0x28-byte entries, the table ends at 0x1090, past the length,
    // and is refused.
    if (shoff >= Length())
        return Fail("Out of bounds section header table offset");
    if (shoff + static_cast<uint64_t>(shnum) * Layout::kSectionHeaderSize > Length())
        return Fail("Out of bounds section header table");
    const uint64_t phoff = LoadWord(header + Layout::kPhoff);
    const uint16_t phnum = LoadU16(header + Layout::kPhnum);
    if (phoff >= Length())
        return Fail("Out of bounds program header table offset");
    if (phoff + static_cast<uint64_t>(phnum) * Layout::kProgramHeaderSize > Length())
        return Fail("Out of bounds program header table");

    // These pointers and counts are set only after every check has passed; SectionAt and
    // ProgramHeaderAt rely on them.
    m_fileHeader = header;
    m_sectionHeaders = PointerAt(static_cast<size_t>(shoff));
    m_sectionCount = shnum;
    m_programHeaders = PointerAt(static_cast<size_t>(phoff));
    m_programHeaderCount = phnum;

    // ComputeLength reads the tables just stored, so it must run after them. ClipLength only
    // lowers the length, so a computed end past the range changes nothing.
    ClipLength(ComputeLength());
    return Succeed();
}

// The length is the largest end among sections holding file bytes, the file parts of segments, and
// the two header tables. Example: sections ending at 0x800 and 0x1200, with the section table
// ending at 0x1400, give 0x1400, and any trailing bytes are clipped.
template <typename Layout>
uint64_t DisassemblerElf<Layout>::ComputeLength() const
{
    const uint8_t *header = m_fileHeader;
    uint64_t result = 0;
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const SectionHeader section = SectionAt(i);
        if (section.type != SHT_NOBITS)
            result = std::max(result, AddSaturated(section.offset, section.size));
    }
    for (uint32_t i = 0; i < m_programHeaderCount; ++i) {
        const ProgramHeader ph = ProgramHeaderAt(i);
        result = std::max(result, AddSaturated(ph.offset, ph.filesz));
    }
    const uint64_t phoff = LoadWord(header + Layout::kPhoff);
    const uint64_t shoff = LoadWord(header + Layout::kShoff);
    // No saturation is needed here, because CheckHeader bounded both table ends by Length().
    result = std::max(result, phoff + static_cast<uint64_t>(m_programHeaderCount) * Layout::kProgramHeaderSize);
    result = std::max(result, shoff + static_cast<uint64_t>(m_sectionCount) * Layout::kSectionHeaderSize);
    return result;
}

// Uses memsz, so addresses in a segment's zero-filled tail count as loaded.
template <typename Layout>
bool DisassemblerElf<Layout>::IsInLoadSegment(uint64_t rva) const
{
    for (uint32_t i = 0; i < m_programHeaderCount; ++i) {
        const ProgramHeader ph = ProgramHeaderAt(i);
        if (ph.type == PT_LOAD && ph.vaddr <= rva && rva - ph.vaddr < ph.memsz)
            return true;
    }
    return false;
}

// The RVA must also fall within the segment's file part, since only those bytes have a file
// offset. The first matching segment in table order wins. Example: vaddr 0x8000, offset 0x1000 and
// filesz 0x500 map RVA 0x8100 to offset 0x1100.
template <typename Layout>
bool DisassemblerElf<Layout>::RvaToFileOffset(uint32_t rva, uint64_t *offset) const
{
    for (uint32_t i = 0; i < m_programHeaderCount; ++i) {
        const ProgramHeader ph = ProgramHeaderAt(i);
        // A segment above 4 GiB cannot hold a 32-bit address.
        if ((static_cast<uint64_t>(ph.vaddr) >> 32) != 0)
            continue;
        if (ph.vaddr <= rva && rva - ph.vaddr < ph.memsz && rva - ph.vaddr < ph.filesz) {
            *offset = AddSaturated(rva - ph.vaddr, ph.offset);
            return true;
        }
    }
    return false;
}

// Maps through section headers rather than segments. The first section containing the offset wins,
// and 0 comes back when none does.
template <typename Layout>
uint32_t DisassemblerElf<Layout>::FileOffsetToRva(uint64_t offset) const
{
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const SectionHeader section = SectionAt(i);
        if (section.type != SHT_NOBITS && section.offset <= offset && offset - section.offset < section.size)
            return static_cast<uint32_t>(offset - section.offset + section.addr);
    }
    return 0;
}

template <typename Layout>
bool DisassemblerElf<Layout>::RelocationCount(const SectionHeader &section, uint64_t *count) const
{
    // Entries are read at their fixed size; a smaller stride (0 included)
    // would make them overlap or divide by zero.
    if (section.entsize < Layout::kRelocationSize)
        return false;
    const uint64_t n = static_cast<uint64_t>(section.size) / section.entsize;
    // n * size <= sh_size, so the product cannot overflow.
    if (!InLength(section.offset, n * Layout::kRelocationSize))
        return false;
    *count = n;
    return true;
}

// The index must be below the count from RelocationCount, which verified that the whole entry
// array lies within Length().
template <typename Layout>
typename DisassemblerElf<Layout>::Relocation DisassemblerElf<Layout>::RelocationAt(const SectionHeader &section,
                                                                                  uint64_t index) const
{
    const uint8_t *p = PointerAt(static_cast<size_t>(section.offset + index * Layout::kRelocationSize));
    Relocation entry;
    entry.offset = LoadWord(p);
    entry.info = LoadWord(p + sizeof(Word));
    return entry;
}

// Keeps the RVA of each SHT_REL entry whose file offset falls inside a PROGBITS or REL section.
// Entries that cannot be translated are skipped, while a relocation section with a bad size or
// stride fails the whole collection.
template <typename Layout>
bool DisassemblerElf<Layout>::CollectAbs32Relocations()
{
    m_abs32Locations.clear();
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const SectionHeader section = SectionAt(i);
        if (section.type != SHT_REL)
            continue;
        uint64_t count = 0;
        if (!RelocationCount(section, &count))
            return false;
        for (uint64_t k = 0; k < count; ++k) {
            uint32_t rva = 0;
            uint64_t offset = 0;
            if (!RelocationToRVA(RelocationAt(section, k), &rva) || !RvaToFileOffset(rva, &offset))
                continue;
            for (uint32_t j = 0; j < m_sectionCount; ++j) {
                const SectionHeader target = SectionAt(j);
                if (target.type != SHT_PROGBITS && target.type != SHT_REL)
                    continue;
                if ((static_cast<uint64_t>(target.offset) >> 32) != 0)
                    continue;
                if (target.offset <= offset && offset - target.offset < target.size) {
                    m_abs32Locations.push_back(rva);
                    break;
                }
            }
        }
    }
    // EmitSections converts these to file offsets in this order, and its cursor walk expects the
    // offsets to ascend.
    std::sort(m_abs32Locations.begin(), m_abs32Locations.end());
    return true;
}

template <typename Layout>
bool DisassemblerElf<Layout>::CollectRel32Targets()
{
    m_rel32Locations.clear();
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const SectionHeader section = SectionAt(i);
        if (section.type != SHT_PROGBITS)
            continue;
        if (!SectionInFile(section) || !ScanSectionForRel32(section))
            return false;
    }
    // stable_sort keeps records with equal RVAs in the order the scans found them.
    std::stable_sort(m_rel32Locations.begin(), m_rel32Locations.end(), &TypedRVA::LessByRVA);
    return true;
}

// An empty or reversed range emits nothing and succeeds. Otherwise the bytes must lie within
// Length(), and they are referenced in place; the length fits in 32 bits because Length() does.
template <typename Layout>
bool DisassemblerElf<Layout>::EmitBytes(uint64_t from, uint64_t to, DisassembledProgram *program)
{
    if (from >= to)
        return true;
    if (!InLength(from, to - from))
        return false;
    return program->PutBytes(PointerAt(static_cast<size_t>(from)), static_cast<uint32_t>(to - from));
}

// First converts every collected RVA to a file offset, failing if any cannot be mapped or exceeds
// 32 bits. Then it walks the sections in table order: the bytes between the current position and
// each section's start go out as a run, and the section is handled by its type.
template <typename Layout>
bool DisassemblerElf<Layout>::EmitSections(DisassembledProgram *program)
{
    m_abs32Offsets.clear();
    m_abs32Offsets.reserve(m_abs32Locations.size());
    for (uint32_t rva : m_abs32Locations) {
        uint64_t offset = 0;
        if (!RvaToFileOffset(rva, &offset) || offset > 0xFFFFFFFFu)
            return false;
        m_abs32Offsets.push_back(static_cast<uint32_t>(offset));
    }
    for (const std::unique_ptr<TypedRVA> &record : m_rel32Locations) {
        uint64_t offset = 0;
        if (!RvaToFileOffset(record->Rva(), &offset) || offset > 0xFFFFFFFFu)
            return false;
        record->SetFileOffset(static_cast<uint32_t>(offset));
    }

    const size_t abs32Count = m_abs32Offsets.size();
    uint64_t position = 0;
    size_t abs32Cursor = 0;
    size_t rel32Cursor = 0;
    for (uint32_t i = 0; i < m_sectionCount; ++i) {
        const SectionHeader section = SectionAt(i);
        const uint64_t sectionStart = section.offset;
        const uint64_t sectionEnd = AddSaturated(section.offset, section.size);
        if (!EmitBytes(position, sectionStart, program))
            return false;
        position = sectionStart;

        switch (section.type) {
        case SHT_PROGBITS:
            if (!EmitProgbitsSection(section, &abs32Cursor, &rel32Cursor, program))
                return false;
            // Only PROGBITS and REL sections move the position past their contents.
            position = sectionEnd;
            break;
        case SHT_REL:
            if (!SectionInFile(section) || !EmitRelocationSection(section, program))
                return false;
            position = sectionEnd;
            break;
        case SHT_NOBITS:
        case SHT_INIT_ARRAY:
        case SHT_FINI_ARRAY:
            // The section's bytes go out with the next gap; its absolute
            // locations are not turned into references.
            while (abs32Cursor < abs32Count && m_abs32Offsets[abs32Cursor] >= sectionStart &&
                   m_abs32Offsets[abs32Cursor] < sectionEnd) {
                VN_LOG_DEBUG << "Skipping relocation entry for unsupported section: " << section.type;
                ++abs32Cursor;
            }
            break;
        default:
            // Left for a later PROGBITS section that contains the location.
            if (abs32Cursor < abs32Count && m_abs32Offsets[abs32Cursor] >= sectionStart &&
                m_abs32Offsets[abs32Cursor] < sectionEnd)
                VN_LOG_DEBUG << "Relocation address in unrecognized ELF section: " << section.type;
            break;
        }
    }
    // The tail after the last section goes out up to Length(), the clipped length.
    if (!EmitBytes(position, Length(), program))
        return false;
    // Every absolute reference must have been emitted or skipped.
    return abs32Cursor == abs32Count;
}

// Emits an origin at the section's address, then alternates between byte runs and references. Each
// step finds the nearer of the next absolute location and the next rel32 location, emits the bytes
// before it, then emits that one reference. An absolute location behind the position fails the
// section, while rel32 locations behind it are skipped.
template <typename Layout>
bool DisassemblerElf<Layout>::EmitProgbitsSection(const SectionHeader &section, size_t *abs32Cursor,
                                                  size_t *rel32Cursor, DisassembledProgram *program)
{
    if (!SectionInFile(section))
        return false;
    if (!program->PutOrigin(static_cast<uint32_t>(section.addr)))
        return false;

    const size_t abs32Count = m_abs32Offsets.size();
    const size_t rel32Count = m_rel32Locations.size();
    const uint64_t end = static_cast<uint64_t>(section.offset) + section.size;
    uint64_t position = section.offset;
    while (position < end) {
        if (*abs32Cursor < abs32Count && m_abs32Offsets[*abs32Cursor] < position)
            return false;
        while (*rel32Cursor < rel32Count && m_rel32Locations[*rel32Cursor]->FileOffset() < position)
            ++*rel32Cursor;

        uint64_t stop = end;
        if (*abs32Cursor < abs32Count && m_abs32Offsets[*abs32Cursor] < stop)
            stop = m_abs32Offsets[*abs32Cursor];
        // A reference whose four bytes would reach the next absolute
        // location or the section end is left as bytes.
        if (*rel32Cursor < rel32Count && static_cast<uint64_t>(m_rel32Locations[*rel32Cursor]->FileOffset()) + 3 < stop)
            stop = m_rel32Locations[*rel32Cursor]->FileOffset();

        if (stop > position) {
            if (!EmitBytes(position, stop, program))
                return false;
            position = stop;
        } else if (*abs32Cursor < abs32Count && m_abs32Offsets[*abs32Cursor] == position) {
            uint32_t target = 0;
            if (!ReadU32(position, &target))
                return false;
            if (!program->PutAbs32(program->Abs32LabelAt(target)))
                return false;
            position += 4;
            ++*abs32Cursor;
        } else {
            TypedRVA &record = *m_rel32Locations[*rel32Cursor];
            const uint32_t rva = static_cast<uint32_t>(section.addr) + static_cast<uint32_t>(position - section.offset);
            const uint32_t size = record.InstructionSize();
            if (size == 0 || !record.EmitReference(program, rva + static_cast<uint32_t>(record.RelativeTarget())))
                return false;
            position += size;
            ++*rel32Cursor;
        }
    }
    return EmitBytes(position, end, program);
}

// Refuses while a failure reason is set, including before CheckHeader has run. Labels are numbered
// only after all instructions have been emitted, so every label exists by then.
template <typename Layout>
bool DisassemblerElf<Layout>::DisassembleInto(DisassembledProgram *program)
{
    if (HasFailed())
        return false;
    // ELF addresses serve as RVAs directly.
    program->SetImageBase(0);
    if (!CollectAbs32Relocations() || !CollectRel32Targets() || !EmitSections(program))
        return false;
    program->NumberLabels();
    return true;
}

// Explicit instantiations for both layouts, since the member definitions live in this file.
template class DisassemblerElf<Elf32Layout>;
template class DisassemblerElf<Elf64Layout>;

} // namespace vnpatch

/*
 * Checks that a byte range is a PE32 or PE32+ image of the format chosen by the Layout parameter
 * and converts it into a DisassembledProgram. CheckHeader reads the DOS and PE headers, the
 * optional header, nine data directories and the section table. It clips the length to the
 * furthest section raw-data end and then builds a file-order index of the sections that have raw
 * bytes. DisassembleInto parses base relocations into sorted abs32 RVAs and scans each .text
 * section for rel32 displacements that do not overlap them. It then walks the sections in file
 * order, emitting relocated words as abs32 labels, displacements as rel32 labels and the
 * relocation table as a marker, and copying all other bytes verbatim.
 */
#include "disassembler_win32.h"

#include "disassembledprogram.h"
#include "patchlog.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace vnpatch {

namespace {

// Returned by RVAToFileOffset when an RVA has no file bytes.
constexpr uint32_t kNoOffset = 0xFFFFFFFFu;

constexpr uint64_t kDosHeaderSize = 64;
constexpr uint64_t kLfanewOffset = 60;
constexpr uint64_t kFileHeaderSize = 20;
constexpr uint64_t kSectionEntrySize = 40;
// Each relocation block starts with a 4-byte page RVA and a 4-byte block size.
constexpr uint64_t kRelocBlockHeaderSize = 8;

// Offsets within the optional header.
constexpr uint64_t kOptMagic = 0;
constexpr uint64_t kOptSizeOfCode = 4;
constexpr uint64_t kOptSizeOfInitializedData = 8;
constexpr uint64_t kOptSizeOfUninitializedData = 12;
constexpr uint64_t kOptBaseOfCode = 20;
constexpr uint64_t kOptBaseOfData = 24;    // PE32 only
constexpr uint64_t kOptImageBase32 = 28;   // PE32: u32
constexpr uint64_t kOptImageBase64 = 24;   // PE32+: u64
constexpr uint64_t kOptSizeOfImage = 56;
// Offsets of the data directory array in each format. The directory count is the 4-byte field just
// before the array.
constexpr uint16_t kPe32DirectoryOffset = 96;
constexpr uint16_t kPe32PlusDirectoryOffset = 112;

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;

// Exactly 6 bytes are compared, so a name such as ".text$mn" or ".textbss" does not match.
bool IsTextName(const char name[8])
{
    return std::memcmp(name, ".text", 6) == 0; // the five characters and a zero byte
}

} // namespace

template <typename Layout>
bool DisassemblerWin32<Layout>::CheckHeader()
{
    // 64 bytes make the reads at offsets 0, 1 and 60 below valid.
    if (Length() < kDosHeaderSize)
        return Fail("Too small");

    uint8_t m = 0, z = 0;
    if (!ReadU8(0, &m) || !ReadU8(1, &z) || m != 'M' || z != 'Z')
        return Fail("Not MZ");

    // Added in 64 bits: an offset close to 2^32 must not wrap below the length.
    uint32_t peOffset = 0;
    ReadU32(kLfanewOffset, &peOffset);
    // The PE header offset must leave room for the 4-byte signature and the 20-byte file header,
    // plus at least one more byte.
    if (peOffset == 0 || uint64_t{peOffset} + 24 >= Length())
        return Fail("Bad offset to PE header");
    if (peOffset % 8 != 0)
        return Fail("Misaligned PE header");

    uint32_t signature = 0;
    if (!ReadU32(peOffset, &signature) || signature != 0x00004550u)
        return Fail("no PE signature");

    const uint64_t fileHeader = uint64_t{peOffset} + 4;
    // Machine is at +0, section count at +2 and optional-header size at +16. All three lie below
    // peOffset + 24, which was just checked.
    ReadU16(fileHeader + 0, &m_machine);
    ReadU16(fileHeader + 2, &m_numberOfSections);
    ReadU16(fileHeader + 16, &m_sizeOfOptionalHeader);

    const uint64_t optionalHeader = fileHeader + kFileHeaderSize;
    // Stored before the bound check below. ReadDataDirectory and ReadSections recover its file
    // offset by subtracting Start().
    m_optionalHeader = PointerAt(optionalHeader);
    // The optional header must end strictly before the range does.
    if (optionalHeader + m_sizeOfOptionalHeader >= Length())
        return Fail("optional header past end of file");
    if (m_sizeOfOptionalHeader < 2)
        return Fail("optional header no magic");

    uint16_t magic = 0;
    ReadU16(optionalHeader + kOptMagic, &magic);
    if (magic == kPe32Magic) {
        m_isPe32Plus = false;
        m_dataDirectoryOffset = kPe32DirectoryOffset;
    } else if (magic == kPe32PlusMagic) {
        m_isPe32Plus = true;
        m_dataDirectoryOffset = kPe32PlusDirectoryOffset;
    } else {
        return Fail("unrecognized magic");
    }
    if (m_sizeOfOptionalHeader < m_dataDirectoryOffset)
        return Fail("optional header too short");

    // From here on every field read lies within the optional header, which
    // lies within the range.
    ReadU32(optionalHeader + kOptSizeOfCode, &m_sizeOfCode);
    ReadU32(optionalHeader + kOptSizeOfInitializedData, &m_sizeOfInitializedData);
    ReadU32(optionalHeader + kOptSizeOfUninitializedData, &m_sizeOfUninitializedData);
    ReadU32(optionalHeader + kOptBaseOfCode, &m_baseOfCode);
    if (m_isPe32Plus) {
        m_baseOfData = 0;
        // In PE32+ the image base is 8 bytes at 24, overlapping the positions that PE32 uses for
        // BaseOfData and its 4-byte image base.
        ReadU64(optionalHeader + kOptImageBase64, &m_imageBase);
    } else {
        ReadU32(optionalHeader + kOptBaseOfData, &m_baseOfData);
        uint32_t imageBase = 0;
        ReadU32(optionalHeader + kOptImageBase32, &imageBase);
        m_imageBase = imageBase;
    }
    ReadU32(optionalHeader + kOptSizeOfImage, &m_sizeOfImage);
    ReadU32(optionalHeader + m_dataDirectoryOffset - 4, &m_numberOfRvaAndSizes);

    // All nine are read even after a bad one, so that each holds what the
    // file says.
    bool directoriesOk = true;
    directoriesOk &= ReadDataDirectory(0, &m_exportTable);
    directoriesOk &= ReadDataDirectory(1, &m_importTable);
    directoriesOk &= ReadDataDirectory(2, &m_resourceTable);
    directoriesOk &= ReadDataDirectory(3, &m_exceptionTable);
    directoriesOk &= ReadDataDirectory(5, &m_baseRelocationTable);
    directoriesOk &= ReadDataDirectory(11, &m_boundImportTable);
    directoriesOk &= ReadDataDirectory(12, &m_importAddressTable);
    directoriesOk &= ReadDataDirectory(13, &m_delayImportDescriptor);
    directoriesOk &= ReadDataDirectory(14, &m_clrRuntimeHeader);
    if (!directoriesOk)
        return Fail("malformed data directory");

    if (!ReadSections())
        return Fail("sections past end of file");

    uint64_t rawEnd = 0;
    m_hasText = false;
    for (const PeSection &section : m_sections) {
        // Each end is summed in 64 bits, so a pointer and size near 2^32 cannot wrap.
        rawEnd = std::max(rawEnd, uint64_t{section.pointerToRawData} + section.sizeOfRawData);
        if (IsTextName(section.name))
            m_hasText = true;
    }
    // Clipping happens before the format and .text checks, so it applies even when those checks
    // fail.
    ClipLength(rawEnd);

    // Checked only after the whole header is read. For example, a PE32+ file given to the layout
    // for the other format is refused with that layout's message.
    if (magic != Layout::kMagic)
        return Fail(Layout::kOtherFormatRefusal);
    if (!m_hasText)
        return Fail("Resource-only executables are not yet supported");

    // The file-order index is built only for accepted files.
    SortSectionsByFileOffset();
    return Succeed();
}

template <typename Layout>
bool DisassemblerWin32<Layout>::ReadDataDirectory(uint32_t index, PeDataDirectory *directory) const
{
    // A negative count (as the file's signed field) holds no entries.
    if (static_cast<int32_t>(index) >= static_cast<int32_t>(m_numberOfRvaAndSizes)) {
        *directory = PeDataDirectory();
        return true;
    }
    // Example: PE32 index 5 is at 96 + 40 = 136 within the optional header. Only the entry's start
    // is held to the optional header size.
    const uint64_t entry = uint64_t{m_dataDirectoryOffset} + 8 * uint64_t{index};
    if (entry >= m_sizeOfOptionalHeader)
        return false;
    const uint64_t fileOffset = static_cast<uint64_t>(m_optionalHeader - Start()) + entry;
    // At least one byte must follow the entry within the range.
    if (!InLength(fileOffset, 8 + 1))
        return false;
    directory->rva = LoadU32(PointerAt(fileOffset));
    directory->size = LoadU32(PointerAt(fileOffset + 4));
    // A directory whose size exceeds SizeOfImage is refused. Its RVA is not checked here.
    return directory->size <= m_sizeOfImage;
}

template <typename Layout>
bool DisassemblerWin32<Layout>::ReadSections()
{
    // The section table follows the optional header directly.
    const uint64_t table = static_cast<uint64_t>(m_optionalHeader - Start()) + m_sizeOfOptionalHeader;
    m_sections.clear();
    // At most 65535 entries of 40 bytes each, so the 64-bit product cannot overflow.
    if (!InLength(table, kSectionEntrySize * m_numberOfSections))
        return false;
    m_sectionTable = PointerAt(table);
    m_sections.resize(m_numberOfSections);
    for (uint32_t i = 0; i < m_numberOfSections; ++i) {
        const uint8_t *entry = m_sectionTable + kSectionEntrySize * i;
        PeSection &section = m_sections[i];
        // The 8 name bytes are copied raw and may lack a terminating zero. DescribeRVA bounds its
        // read with strnlen.
        std::memcpy(section.name, entry, sizeof section.name);
        section.virtualSize = LoadU32(entry + 8);
        section.virtualAddress = LoadU32(entry + 12);
        section.sizeOfRawData = LoadU32(entry + 16);
        section.pointerToRawData = LoadU32(entry + 20);
    }
    return true;
}

template <typename Layout>
void DisassemblerWin32<Layout>::SortSectionsByFileOffset()
{
    // Sections with no raw data are left out of the index and are therefore never emitted or
    // scanned.
    m_sectionsInFileOrder.clear();
    for (uint32_t i = 0; i < m_sections.size(); ++i) {
        if (m_sections[i].sizeOfRawData != 0)
            m_sectionsInFileOrder.push_back(i);
    }
    // Equal raw-data offsets keep section-table order.
    std::stable_sort(m_sectionsInFileOrder.begin(), m_sectionsInFileOrder.end(), [this](uint32_t a, uint32_t b) {
        return m_sections[a].pointerToRawData < m_sections[b].pointerToRawData;
    });
}

template <typename Layout>
const PeSection *DisassemblerWin32<Layout>::NextSectionAtOrAfter(uint64_t offset) const
{
    // A binary search that relies on the sorted index, returning the first section whose raw data
    // starts at or after offset. Example: starts 0x400, 0x1000 and 0x1000 with offset 0x401 give
    // the first 0x1000 section in table order.
    auto it = std::lower_bound(m_sectionsInFileOrder.begin(), m_sectionsInFileOrder.end(), offset,
                               [this](uint32_t index, uint64_t value) {
                                   return m_sections[index].pointerToRawData < value;
                               });
    return it == m_sectionsInFileOrder.end() ? nullptr : &m_sections[*it];
}

template <typename Layout>
bool DisassemblerWin32<Layout>::RawDataFits(const PeSection &section) const
{
    return InLength(section.pointerToRawData, section.sizeOfRawData);
}

template <typename Layout>
uint32_t DisassemblerWin32<Layout>::RVAToFileOffset(uint32_t rva) const
{
    for (const PeSection &section : m_sections) {
        // Unsigned subtraction folds both bounds into one test: an RVA below the section wraps to
        // a huge delta. Example: VA 0x1000, virtual size 0x500, raw size 0x200, raw pointer 0x400.
        // RVA 0x1100 gives 0x500, RVA 0x1300 gives 0xFFFFFFFF, and RVA 0xF00 matches nothing.
        const uint32_t delta = rva - section.virtualAddress;
        if (delta < section.virtualSize)
            return delta < section.sizeOfRawData ? section.pointerToRawData + delta : kNoOffset;
    }
    // The header of the file has no section; these two are seen in practice.
    if (rva == 0 || rva == 2)
        return rva;
    VN_LOG_ERROR << "REACHED UNREACHABLE";
    return kNoOffset;
}

template <typename Layout>
const PeSection *DisassemblerWin32<Layout>::RVAToSection(uint32_t rva) const
{
    for (const PeSection &section : m_sections) {
        // The end is computed in 64 bits, so a section ending at 2^32 still matches its last RVA.
        if (section.virtualAddress <= rva && uint64_t{rva} < uint64_t{section.virtualAddress} + section.virtualSize)
            return &section;
    }
    return nullptr;
}

template <typename Layout>
uint32_t DisassemblerWin32<Layout>::FileOffsetToRVA(uint64_t offset) const
{
    for (const PeSection &section : m_sections) {
        if (section.pointerToRawData <= offset &&
            offset < uint64_t{section.pointerToRawData} + section.sizeOfRawData)
            return static_cast<uint32_t>(section.virtualAddress + (offset - section.pointerToRawData));
    }
    // An offset outside all raw data yields 0, the same value as RVA 0.
    return 0;
}

template <typename Layout>
std::string DisassemblerWin32<Layout>::DescribeRVA(uint32_t rva) const
{
    std::ostringstream text;
    // std::hex stays in effect, so the section offset is also written in hex. Example: RVA 0x1234
    // in .text at 0x1000 gives "1234 (.text+234)".
    text << std::hex << rva;
    if (const PeSection *section = RVAToSection(rva)) {
        const size_t nameLength = strnlen(section->name, sizeof section->name);
        text << " (" << std::string(section->name, nameLength) << "+" << (rva - section->virtualAddress) << ")";
    }
    return text.str();
}

template <typename Layout>
bool DisassemblerWin32<Layout>::DisassembleInto(DisassembledProgram *program)
{
    if (HasFailed())
        return false;

    // Unlike the Mach-O path, the file's own image base is kept, because relocated words hold
    // absolute addresses.
    program->SetImageBase(m_imageBase);

    // The abs32 list must exist before ScanText, which uses it to reject overlapping
    // displacements.
    if (!ParseRelocs())
        return false;

    // Every section visited below must have its raw bytes in the file.
    for (uint32_t index : m_sectionsInFileOrder) {
        if (!RawDataFits(m_sections[index]))
            return false;
    }

    m_rel32Locations.clear();
    // Each step starts at or after the end of the current section, so a section whose raw data
    // begins inside an earlier one is not scanned.
    for (const PeSection *section = NextSectionAtOrAfter(0); section;
         section = NextSectionAtOrAfter(uint64_t{section->pointerToRawData} + section->sizeOfRawData)) {
        if (IsTextName(section->name))
            ScanText(*section);
    }
    // Sorted because EmitRegion walks this list forward alongside ascending RVAs.
    std::sort(m_rel32Locations.begin(), m_rel32Locations.end());

    uint64_t position = 0;
    while (position < Length()) {
        const PeSection *section = NextSectionAtOrAfter(position);
        if (!section)
            break; // bytes after the last section's raw data are not part of the program
        // Bytes before the first section, including the headers, and gaps between sections are
        // copied verbatim.
        for (; position < section->pointerToRawData; ++position) {
            if (!program->PutByte(*PointerAt(position)))
                return false;
        }
        if (!EmitRegion(*section, program))
            return false;
        // Raw data of another section that starts inside this one is skipped along with it.
        position = uint64_t{section->pointerToRawData} + section->sizeOfRawData;
    }

    program->NumberLabels();
    return true;
}

template <typename Layout>
bool DisassemblerWin32<Layout>::ParseRelocs()
{
    m_abs32Locations.clear();
    const PeDataDirectory &table = m_baseRelocationTable;
    if (table.size == 0)
        return true;

    // The table and its blocks are bounded by the range as given, not by
    // Length(): a table may run on into bytes after the last section's raw
    // data, and such a file is still disassembled.
    const uint32_t tableStart = RVAToFileOffset(table.rva);
    const uint64_t tableEnd = uint64_t{tableStart} + table.size;
    if (tableStart == kNoOffset || tableEnd > RangeLength())
        return Fail(".relocs outside image");

    uint64_t block = tableStart;
    // A block is read only while its 8-byte header ends strictly before the table end.
    while (block + kRelocBlockHeaderSize < tableEnd) {
        const uint32_t page = LoadU32(PointerAt(block));
        const uint32_t blockSize = LoadU32(PointerAt(block + 4));
        // The size counts its own header, must be at least 8 and must be a multiple of 4.
        if (blockSize < kRelocBlockHeaderSize || blockSize % 4 != 0)
            return Fail("unreasonable relocs block");
        const uint64_t blockEnd = block + blockSize;
        // A block is held to RangeLength() and may run past tableEnd.
        if (blockEnd > RangeLength())
            return Fail(".relocs block outside image");
        for (uint64_t entry = block + kRelocBlockHeaderSize; entry < blockEnd; entry += 2) {
            const uint16_t value = LoadU16(PointerAt(entry));
            // Each 2-byte entry holds the type in its top four bits and an offset within the page
            // in its low twelve bits. Example: an entry of type kRelocType with low bits 0x010, in
            // the block for page 0x2000, records RVA 0x2010. Type 0 entries are skipped.
            const uint16_t type = value >> 12;
            if (type == Layout::kRelocType)
                m_abs32Locations.push_back(page + (value & 0xFFF));
            else if (type != 0)
                return Fail("unknown type of reloc");
        }
        block = blockEnd;
    }

    // ScanText searches this list with lower_bound, and EmitRegion walks it forward.
    std::sort(m_abs32Locations.begin(), m_abs32Locations.end());
    return true;
}

template <typename Layout>
void DisassemblerWin32<Layout>::ScanText(const PeSection &section)
{
    const uint64_t start = section.pointerToRawData;
    const uint64_t end = start + section.sizeOfRawData;
    // The section's raw start is looked up again through the table. The first section whose raw
    // data holds that offset supplies the RVA.
    const uint32_t startRva = FileOffsetToRVA(start);
    // The virtual size can differ from the raw size, so the in-section target test below uses the
    // virtual span.
    const uint64_t virtualEnd = uint64_t{startRva} + section.virtualSize;
    const PeDataDirectory &relocs = m_baseRelocationTable;

    uint64_t p = start;
    while (p < end) {
        const uint32_t rva = static_cast<uint32_t>(startRva + (p - start));
        // The relocation table is skipped as a whole, but only when the walk lands exactly on its
        // RVA.
        if (relocs.size != 0 && rva == relocs.rva) {
            p += relocs.size;
            continue;
        }

        const uint8_t *bytes = PointerAt(p);
        const uint64_t left = end - p;
        uint64_t operand = 0; // file offset of the displacement, 0 for none
        bool ripRelative = false;
        if ((bytes[0] == 0xE8 || bytes[0] == 0xE9) && left >= 5) {
            operand = p + 1;
        } else if (bytes[0] == 0x0F && left >= 6 && (bytes[1] & 0xF0) == 0x80 && bytes[1] != 0x8A &&
                   bytes[1] != 0x8B) {
            operand = p + 2;
        } else if (Layout::kRipRelative && bytes[0] == 0xFF && left >= 6 && (bytes[1] == 0x15 || bytes[1] == 0x25)) {
            operand = p + 2;
            ripRelative = true;
        } else if (Layout::kRipRelative && (bytes[0] == 0x48 || bytes[0] == 0x49) && left >= 7 &&
                   (bytes[1] == 0x8D || bytes[1] == 0x8B) && (bytes[2] & 0xC7) == 0x05) {
            operand = p + 3;
            ripRelative = true;
        }
        if (operand == 0) {
            ++p;
            continue;
        }

        const uint32_t operandRva = static_cast<uint32_t>(startRva + (operand - start));
        // A displacement that overlaps a relocated location is data: skip past it.
        const uint64_t lowest = operandRva >= 3 ? operandRva - 3 : 0;
        auto abs32 = std::lower_bound(m_abs32Locations.begin(), m_abs32Locations.end(), lowest);
        if (abs32 != m_abs32Locations.end() && *abs32 <= uint64_t{operandRva} + 3) {
            const int64_t next = static_cast<int64_t>(start) + (int64_t{*abs32} + 4 - int64_t{startRva});
            // The scan resumes after the relocated word, or one byte ahead when that position is
            // not past p.
            p = next > static_cast<int64_t>(p) ? static_cast<uint64_t>(next) : p + 1;
            continue;
        }

        const uint32_t target = operandRva + LoadU32(PointerAt(operand)) + 4;
        const bool inSection = startRva <= target && target < virtualEnd;
        // The target must lie inside the image. Branch forms must also land within this section's
        // virtual span, whereas RIP-relative forms may point anywhere in the image.
        if (target < m_sizeOfImage && (ripRelative || inSection)) {
            m_rel32Locations.push_back(operandRva);
            // The displacement's own bytes are not rescanned as opcodes.
            p = operand + 4;
        } else {
            ++p;
        }
    }
}

template <typename Layout>
bool DisassemblerWin32<Layout>::EmitRegion(const PeSection &section, DisassembledProgram *program) const
{
    const uint64_t start = section.pointerToRawData;
    const uint64_t end = start + section.sizeOfRawData;
    const uint32_t startRva = FileOffsetToRVA(start);
    const PeDataDirectory &relocs = m_baseRelocationTable;
    // Example: with image base 0x400000, a relocated word 0x401234 becomes a label at RVA 0x1234.
    const uint32_t imageBaseLow = static_cast<uint32_t>(m_imageBase);

    if (!program->PutOrigin(startRva))
        return false;

    size_t abs32 = 0;
    size_t rel32 = 0;
    uint64_t p = start;
    while (p < end) {
        const uint32_t rva = static_cast<uint32_t>(startRva + (p - start));
        // The marker is emitted whenever the walk reaches the directory's RVA. Its bytes are
        // skipped only when the size is nonzero; otherwise emission carries on at the same
        // position.
        if (rva == relocs.rva) {
            if (!program->PutPeRelocs())
                return false;
            if (relocs.size != 0) {
                p += relocs.size;
                continue;
            }
        }

        // RVAs only grow within a section, so both cursors move forward only and are reset for
        // each section. A relocated word takes precedence over a displacement at the same RVA.
        while (abs32 < m_abs32Locations.size() && m_abs32Locations[abs32] < rva)
            ++abs32;
        if (abs32 < m_abs32Locations.size() && m_abs32Locations[abs32] == rva) {
            // The four bytes of the word must lie within the range.
            if (!InLength(p, 4))
                return false;
            if (!program->PutAbs32(program->Abs32LabelAt(LoadU32(PointerAt(p)) - imageBaseLow)))
                return false;
            p += 4;
            continue;
        }

        while (rel32 < m_rel32Locations.size() && m_rel32Locations[rel32] < rva)
            ++rel32;
        if (rel32 < m_rel32Locations.size() && m_rel32Locations[rel32] == rva) {
            if (!InLength(p, 4))
                return false;
            // The label is the target: the RVA just past the displacement plus its value.
            if (!program->PutRel32(program->Rel32LabelAt(rva + LoadU32(PointerAt(p)) + 4)))
                return false;
            p += 4;
            continue;
        }

        if (!program->PutByte(*PointerAt(p)))
            return false;
        ++p;
    }
    return true;
}

// Explicit instantiation provides these member definitions for both layouts.
template class DisassemblerWin32<Win32X86Layout>;
template class DisassemblerWin32<Win32X64Layout>;

} // namespace vnpatch

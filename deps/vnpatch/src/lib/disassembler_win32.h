// Disassemblers for Windows executables: PE32 (x86) and PE32+ (x86-64).
//
// Absolute references are the locations named by the base-relocation table,
// relative references are the branch and call displacements found by
// scanning ".text", and the base-relocation table itself becomes a
// placeholder that the assembler regenerates. Everything else is copied byte
// by byte. The two formats differ only in a few widths and constants, so one
// template body serves both.
#pragma once

#include "disassembler.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vnpatch {

struct Win32X86Layout
{
    static constexpr ExecutableKind kKind = WIN_32_X86;
    static constexpr uint16_t kMagic = 0x10B;
    static constexpr uint16_t kRelocType = 3;
    // RIP-relative operands exist only in 64-bit code.
    static constexpr bool kRipRelative = false;
    static constexpr const char *kOtherFormatRefusal = "64 bit executables are not supported by this disassembler";
};

struct Win32X64Layout
{
    static constexpr ExecutableKind kKind = WIN_32_X64;
    static constexpr uint16_t kMagic = 0x20B;
    static constexpr uint16_t kRelocType = 10;
    static constexpr bool kRipRelative = true;
    static constexpr const char *kOtherFormatRefusal = "32 bit executables are not supported by this disassembler";
};

// One entry of the section table.
struct PeSection
{
    char name[8];
    uint32_t virtualSize;
    uint32_t virtualAddress;
    uint32_t sizeOfRawData;
    uint32_t pointerToRawData;
};

struct PeDataDirectory
{
    uint32_t rva = 0;
    uint32_t size = 0;
};

template <typename Layout>
class DisassemblerWin32 : public Disassembler
{
public:
    ExecutableKind Kind() const override { return Layout::kKind; }
    bool CheckHeader() override;
    bool DisassembleInto(DisassembledProgram *program) override;

    // The file offset of an RVA, or 0xFFFFFFFF when the RVA has no bytes in
    // the file. RVAs outside every section are logged, except 0 and 2, which
    // map to themselves.
    uint32_t RVAToFileOffset(uint32_t rva) const;
    // The first section (table order) whose virtual range holds the RVA.
    const PeSection *RVAToSection(uint32_t rva) const;
    // The RVA of a file offset through the first section whose raw data
    // holds it; 0 when none does.
    uint32_t FileOffsetToRVA(uint64_t offset) const;
    // "1234 (.text+234)": the RVA in hex and where it falls.
    std::string DescribeRVA(uint32_t rva) const;

    const std::vector<PeSection> &Sections() const { return m_sections; }
    const std::vector<uint32_t> &Abs32Locations() const { return m_abs32Locations; }
    const std::vector<uint32_t> &Rel32Locations() const { return m_rel32Locations; }
    uint64_t ImageBase() const { return m_imageBase; }

protected:
    DisassemblerWin32(const uint8_t *start, size_t length) : Disassembler(start, length) {}

private:
    bool ReadDataDirectory(uint32_t index, PeDataDirectory *directory) const;
    bool ReadSections();
    // Table indexes of the sections with raw data, by file offset (table
    // order among equal offsets).
    void SortSectionsByFileOffset();
    // The next section with raw data at or after a file offset, or null.
    const PeSection *NextSectionAtOrAfter(uint64_t offset) const;
    // Whether the section's raw bytes lie within the executable.
    bool RawDataFits(const PeSection &section) const;

    bool ParseRelocs();
    void ScanText(const PeSection &section);
    bool EmitRegion(const PeSection &section, DisassembledProgram *program) const;

    std::vector<uint32_t> m_abs32Locations;
    std::vector<uint32_t> m_rel32Locations;
    bool m_isPe32Plus = false;
    const uint8_t *m_optionalHeader = nullptr;
    uint16_t m_sizeOfOptionalHeader = 0;
    uint16_t m_dataDirectoryOffset = 0;
    uint16_t m_machine = 0;
    uint16_t m_numberOfSections = 0;
    const uint8_t *m_sectionTable = nullptr;
    bool m_hasText = false;
    uint32_t m_sizeOfCode = 0;
    uint32_t m_sizeOfInitializedData = 0;
    uint32_t m_sizeOfUninitializedData = 0;
    uint32_t m_baseOfCode = 0;
    uint32_t m_baseOfData = 0;
    uint64_t m_imageBase = 0;
    uint32_t m_sizeOfImage = 0;
    uint32_t m_numberOfRvaAndSizes = 0;
    PeDataDirectory m_exportTable;
    PeDataDirectory m_importTable;
    PeDataDirectory m_resourceTable;
    PeDataDirectory m_exceptionTable;
    PeDataDirectory m_baseRelocationTable;
    PeDataDirectory m_boundImportTable;
    PeDataDirectory m_importAddressTable;
    PeDataDirectory m_delayImportDescriptor;
    PeDataDirectory m_clrRuntimeHeader;

    // The section table as read, and the order of its sections in the file.
    std::vector<PeSection> m_sections;
    std::vector<uint32_t> m_sectionsInFileOrder;
};

extern template class DisassemblerWin32<Win32X86Layout>;
extern template class DisassemblerWin32<Win32X64Layout>;

class DisassemblerWin32X86 final : public DisassemblerWin32<Win32X86Layout>
{
public:
    DisassemblerWin32X86(const uint8_t *start, size_t length) : DisassemblerWin32(start, length) {}
};

class DisassemblerWin32X64 final : public DisassemblerWin32<Win32X64Layout>
{
public:
    DisassemblerWin32X64(const uint8_t *start, size_t length) : DisassemblerWin32(start, length) {}
};

} // namespace vnpatch

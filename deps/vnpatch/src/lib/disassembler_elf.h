// Processor-independent part of the ELF disassemblers: header check,
// executable length, address mapping, collection of absolute references
// from relocation sections and of relative references through a
// per-processor scan, and the walk that turns the file into instructions.
//
// 32-bit and 64-bit ELF differ only in field widths and offsets, so both are
// one template body over a layout description; DisassemblerElf32 and
// DisassemblerElf64 are its two instances.
#pragma once

#include "disassembler.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vnpatch {

class DisassembledProgram;

struct Elf32Layout
{
    using Word = uint32_t;
    static constexpr uint32_t kMinimumLength = 52;
    static constexpr uint32_t kSectionHeaderSize = 40;
    static constexpr uint32_t kProgramHeaderSize = 32;
    static constexpr uint32_t kRelocationSize = 8;

    // File header.
    static constexpr uint32_t kPhoff = 28;
    static constexpr uint32_t kShoff = 32;
    static constexpr uint32_t kPhnum = 44;
    static constexpr uint32_t kShentsize = 46;
    static constexpr uint32_t kShnum = 48;
    // Section header.
    static constexpr uint32_t kShType = 4;
    static constexpr uint32_t kShAddr = 12;
    static constexpr uint32_t kShOffset = 16;
    static constexpr uint32_t kShSize = 20;
    static constexpr uint32_t kShEntsize = 36;
    // Program header.
    static constexpr uint32_t kPType = 0;
    static constexpr uint32_t kPOffset = 4;
    static constexpr uint32_t kPVaddr = 8;
    static constexpr uint32_t kPFilesz = 16;
    static constexpr uint32_t kPMemsz = 20;
};

struct Elf64Layout
{
    using Word = uint64_t;
    static constexpr uint32_t kMinimumLength = 64;
    static constexpr uint32_t kSectionHeaderSize = 64;
    static constexpr uint32_t kProgramHeaderSize = 56;
    static constexpr uint32_t kRelocationSize = 16;

    static constexpr uint32_t kPhoff = 32;
    static constexpr uint32_t kShoff = 40;
    static constexpr uint32_t kPhnum = 56;
    static constexpr uint32_t kShentsize = 58;
    static constexpr uint32_t kShnum = 60;
    static constexpr uint32_t kShType = 4;
    static constexpr uint32_t kShAddr = 16;
    static constexpr uint32_t kShOffset = 24;
    static constexpr uint32_t kShSize = 32;
    static constexpr uint32_t kShEntsize = 56;
    static constexpr uint32_t kPType = 0;
    static constexpr uint32_t kPOffset = 8;
    static constexpr uint32_t kPVaddr = 16;
    static constexpr uint32_t kPFilesz = 32;
    static constexpr uint32_t kPMemsz = 40;
};

enum : uint32_t {
    SHT_PROGBITS = 1,
    SHT_NOBITS = 8,
    SHT_REL = 9,
    SHT_INIT_ARRAY = 14,
    SHT_FINI_ARRAY = 15,
    PT_LOAD = 1,
};

template <typename Layout>
class DisassemblerElf : public Disassembler
{
public:
    using Word = typename Layout::Word;

    struct SectionHeader
    {
        uint32_t type;
        Word addr;
        Word offset;
        Word size;
        Word entsize;
    };

    struct ProgramHeader
    {
        uint32_t type;
        Word offset;
        Word vaddr;
        Word filesz;
        Word memsz;
    };

    struct Relocation
    {
        Word offset;
        Word info;
    };

    // A relative reference found by a processor's scan.
    class TypedRVA
    {
    public:
        explicit TypedRVA(uint32_t rva) : m_rva(rva) {}
        virtual ~TypedRVA() = default;
        TypedRVA(const TypedRVA &) = delete;
        TypedRVA &operator=(const TypedRVA &) = delete;

        // Reads the reference at its operand bytes and sets the relative
        // target.
        virtual bool DecodeRelativeTarget(const uint8_t *operand) = 0;
        virtual bool EmitReference(DisassembledProgram *program, uint32_t target) = 0;
        // Bytes the reference covers in the file.
        virtual uint16_t InstructionSize() const = 0;

        static bool LessByRVA(const std::unique_ptr<TypedRVA> &a, const std::unique_ptr<TypedRVA> &b)
        {
            return a->m_rva < b->m_rva;
        }

        uint32_t Rva() const { return m_rva; }
        int32_t RelativeTarget() const { return m_relativeTarget; }
        uint32_t FileOffset() const { return m_fileOffset; }
        void SetFileOffset(uint32_t offset) { m_fileOffset = offset; }

    protected:
        void SetRelativeTarget(int32_t target) { m_relativeTarget = target; }

    private:
        // Address of the operand (x86) or of the branch instruction (ARM).
        uint32_t m_rva;
        // Target minus m_rva.
        int32_t m_relativeTarget = 0;
        uint32_t m_fileOffset = 0xFFFFFFFFu;
    };

    bool CheckHeader() override;
    bool DisassembleInto(DisassembledProgram *program) override;

    // Sorted locations of absolute references, filled by the disassembly.
    const std::vector<uint32_t> &Abs32Locations() const { return m_abs32Locations; }
    // Relative references sorted by RVA, filled by the disassembly.
    const std::vector<std::unique_ptr<TypedRVA>> &Rel32Locations() const { return m_rel32Locations; }

    uint16_t SectionCount() const { return m_sectionCount; }
    uint16_t ProgramHeaderCount() const { return m_programHeaderCount; }
    SectionHeader SectionAt(uint32_t index) const;
    ProgramHeader ProgramHeaderAt(uint32_t index) const;

    // Whether some LOAD segment covers the address in memory.
    bool IsInLoadSegment(uint64_t rva) const;
    // Through the program headers; false when no header maps the address.
    bool RvaToFileOffset(uint32_t rva, uint64_t *offset) const;
    // Through the section headers; 0 when no section holds the offset.
    uint32_t FileOffsetToRva(uint64_t offset) const;

protected:
    DisassemblerElf(const uint8_t *start, size_t length) : Disassembler(start, length) {}

    virtual uint16_t ExpectedMachine() const = 0;
    // True when the entry relocates an absolute address this class handles.
    virtual bool RelocationToRVA(const Relocation &entry, uint32_t *rva) const = 0;
    virtual bool EmitRelocationSection(const SectionHeader &section, DisassembledProgram *program) = 0;
    // Appends the relative references of one PROGBITS section.
    virtual bool ScanSectionForRel32(const SectionHeader &section) = 0;

    uint64_t ComputeLength() const;
    bool CollectAbs32Relocations();
    bool CollectRel32Targets();
    bool EmitSections(DisassembledProgram *program);
    bool EmitProgbitsSection(const SectionHeader &section, size_t *abs32Cursor, size_t *rel32Cursor,
                             DisassembledProgram *program);
    // Bytes [from, to) as one run; nothing when from is not below to. Fails
    // when the run reaches beyond the executable.
    bool EmitBytes(uint64_t from, uint64_t to, DisassembledProgram *program);

    // Whether a section's bytes lie within the executable.
    bool SectionInFile(const SectionHeader &section) const { return InLength(section.offset, section.size); }
    // Number of entries of a REL section; false when its entry size is below
    // the fixed entry size or its entries reach beyond the executable.
    bool RelocationCount(const SectionHeader &section, uint64_t *count) const;
    // Entry `index` of a REL section already checked by RelocationCount.
    Relocation RelocationAt(const SectionHeader &section, uint64_t index) const;

    void AddRel32(std::unique_ptr<TypedRVA> record) { m_rel32Locations.push_back(std::move(record)); }

private:
    static Word LoadWord(const uint8_t *p);

    const uint8_t *m_fileHeader = nullptr;
    const uint8_t *m_sectionHeaders = nullptr;
    uint16_t m_sectionCount = 0;
    const uint8_t *m_programHeaders = nullptr;
    uint16_t m_programHeaderCount = 0;
    std::vector<uint32_t> m_abs32Locations;
    std::vector<std::unique_ptr<TypedRVA>> m_rel32Locations;
    // File offsets of m_abs32Locations, same order; made by the walk.
    std::vector<uint32_t> m_abs32Offsets;
};

extern template class DisassemblerElf<Elf32Layout>;
extern template class DisassemblerElf<Elf64Layout>;

using DisassemblerElf32 = DisassemblerElf<Elf32Layout>;
using DisassemblerElf64 = DisassemblerElf<Elf64Layout>;

} // namespace vnpatch

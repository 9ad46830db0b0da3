// Disassembler for Mach-O executables and libraries, 32-bit x86 and x86-64.
//
// Only relative references are collected: branch and call displacements (and
// RIP-relative operands in 64-bit files) found in the pure-instruction
// sections. Addresses are rebased so that the lowest segment starts at 0;
// everything else is copied byte by byte.
#pragma once

#include "disassembler.h"

#include <cstdint>
#include <vector>

namespace vnpatch {

struct MachoSegment
{
    uint64_t vmaddr = 0;
    uint32_t vmsize = 0;
    uint32_t fileoff = 0;
    uint32_t filesize = 0;
};

struct MachoCodeSection
{
    uint64_t addr = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
};

class DisassemblerMacho final : public Disassembler
{
public:
    DisassemblerMacho(const uint8_t *start, size_t length) : Disassembler(start, length) {}

    ExecutableKind Kind() const override { return m_kind; }
    bool CheckHeader() override;
    bool DisassembleInto(DisassembledProgram *program) override;

    // The file offset of an RVA, or 0xFFFFFFFF; an RVA in no segment is
    // logged.
    uint32_t RVAToFileOffset(uint32_t rva) const;
    bool SegmentContainsRVA(uint32_t rva) const;
    // The first code section (file order) whose offset is not below the
    // given one; null when there is none.
    const MachoCodeSection *CodeSectionAtOrAfter(uint64_t offset) const;
    // The RVA of a file position inside the code section that starts at
    // sectionOffset.
    uint32_t CodeRVA(uint32_t sectionOffset, uint64_t position) const;

    const std::vector<MachoSegment> &Segments() const { return m_segments; }
    const std::vector<MachoCodeSection> &CodeSections() const { return m_codeSections; }
    const std::vector<uint32_t> &Rel32Locations() const { return m_rel32Locations; }

private:
    struct SegmentLayout;
    bool ParseSegment(uint64_t command, uint32_t commandSize, const SegmentLayout &layout);
    bool TargetInSegment(uint32_t target) const;
    // What CodeRVA adds to a position of the section at sectionOffset.
    uint32_t CodeRVADelta(uint32_t sectionOffset) const;
    void ScanCodeSection(const MachoCodeSection &section);
    bool EmitBytes(uint64_t from, uint64_t to, DisassembledProgram *program) const;

    std::vector<uint32_t> m_rel32Locations;
    std::vector<MachoSegment> m_segments;
    std::vector<MachoCodeSection> m_codeSections;
    ExecutableKind m_kind = UNKNOWN;
    // Kept in 64 bits while segments are read; a file whose segments reach
    // beyond its bytes is refused, so an accepted file's value fits 32 bits.
    uint64_t m_largestSegmentFileEnd = 0;
    bool m_is64 = false;
};

} // namespace vnpatch

/*
 * Checks that a byte range is a 32-bit x86 or x86-64 Mach-O image and converts it into a
 * DisassembledProgram. CheckHeader walks the load commands and has ParseSegment record each
 * segment and each pure-instruction section. It then rebases every address so the lowest recorded
 * segment is at 0 and sorts the code sections by file offset. DisassembleInto relies on what
 * CheckHeader left: ScanCodeSection collects the RVAs of 4-byte relative displacements whose
 * targets fall in a segment, and a single pass in file order then copies other bytes verbatim and
 * emits each collected displacement as a rel32 label reference. CodeRVADelta maps file positions
 * to RVAs for both passes.
 */
#include "disassembler_macho.h"

#include "disassembledprogram.h"
#include "patchlog.h"

#include <algorithm>

namespace vnpatch {

namespace {

constexpr uint32_t kMagic32 = 0xFEEDFACEu;
constexpr uint32_t kMagic64 = 0xFEEDFACFu;
constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuX86_64 = 0x01000007u;
// Mach header sizes, so the first load command starts at 28 in a 32-bit file and at 32 in a 64-bit
// file.
constexpr uint64_t kHeaderSize32 = 28;
constexpr uint64_t kHeaderSize64 = 32;

constexpr uint32_t kLcSegment = 0x1;
constexpr uint32_t kLcSegment64 = 0x19;

constexpr uint32_t kSectionTypeMask = 0xFF;
constexpr uint32_t kPureInstructions = 0x80000000u;

// Returned by RVAToFileOffset when an RVA has no bytes in the file.
constexpr uint32_t kNoOffset = 0xFFFFFFFFu;

// The low byte of the flags must be 0 and the pure-instructions bit must be set. For example,
// 0x80000400 qualifies, while 0x80000001 and 0x00000400 do not.
bool IsCodeSection(uint32_t flags)
{
    return (flags & kSectionTypeMask) == 0 && (flags & kPureInstructions) != 0;
}

// Used to refuse any 64-bit value that would not fit the 32-bit fields of MachoSegment and
// MachoCodeSection, or a 32-bit RVA.
bool HighHalfZero(uint64_t value)
{
    return (value >> 32) == 0;
}

} // namespace

// Where LC_SEGMENT and LC_SEGMENT_64 keep their fields: the two differ only
// in the width of the addresses and sizes.
struct DisassemblerMacho::SegmentLayout
{
    bool is64;
    uint64_t headerSize;       // the command without its sections
    uint64_t sectionEntrySize;
    // Field offsets within the command and within a section entry.
    uint64_t vmaddr, vmsize, fileoff, filesize, nsects;
    uint64_t sectionAddr, sectionSize, sectionOffset, sectionFlags;
    // Failure messages for a command whose width differs from the file header's, and for a command
    // shorter than headerSize.
    const char *wrongBitness;
    const char *tooShort;
};

bool DisassemblerMacho::CheckHeader()
{
    // Values follow the struct's field order. In the 32-bit layout the command header is 56 bytes
    // and each section entry is 68. Within the command, vmaddr is at 24, vmsize at 28, fileoff at
    // 32, filesize at 36 and nsects at 48. Within a section entry, addr is at 32, size at 36,
    // offset at 40 and flags at 56.
    static const SegmentLayout kSegment32 = {false, 56, 68, 24, 28, 32, 36, 48, 32, 36, 40, 56,
                                             "LC_SEGMENT not supported", "bad LC_SEGMENT"};
    // 64-bit layout: the command header is 72 bytes and each entry is 80. The command fields sit
    // at 24, 32, 40, 48 and 64, and the entry fields at 32, 40, 48 and 64.
    static const SegmentLayout kSegment64 = {true, 72, 80, 24, 32, 40, 48, 64, 32, 40, 48, 64,
                                             "LC_SEGMENT_64 not supported", "bad LC_SEGMENT_64"};

    // Cleared so that a repeated check does not keep segments or sections from an earlier file.
    m_largestSegmentFileEnd = 0;
    m_segments.clear();
    m_codeSections.clear();

    // 32 bytes covers either header, so the reads at offsets 0, 4, 12 and 16 below cannot fall
    // outside the range.
    if (Length() < 32)
        return Fail("Too small");

    uint32_t magic = 0;
    ReadU32(0, &magic);
    uint64_t headerSize = 0;
    uint32_t requiredCpu = 0;
    ExecutableKind kind = UNKNOWN;
    if (magic == kMagic32) {
        m_is64 = false;
        headerSize = kHeaderSize32;
        requiredCpu = kCpuX86;
        kind = MACHO_X86;
    } else if (magic == kMagic64) {
        m_is64 = true;
        headerSize = kHeaderSize64;
        requiredCpu = kCpuX86_64;
        kind = MACHO_X64;
    } else {
        return Fail("Unknown magic type");
    }

    uint32_t cpu = 0, fileType = 0, commandCount = 0;
    ReadU32(4, &cpu);
    ReadU32(12, &fileType);
    ReadU32(16, &commandCount);
    if (cpu != requiredCpu)
        return Fail("unsupported cpu type");
    // Kind is recorded as soon as the CPU matches, so Kind() reports it even if the file-type
    // check below fails.
    m_kind = kind;
    // Only these four file-type values are accepted.
    if (fileType != 2 && fileType != 5 && fileType != 6 && fileType != 8)
        return Fail("Unsupported filetype in header");

    uint64_t command = headerSize;
    for (uint32_t i = 0; i < commandCount; ++i) {
        uint32_t cmd = 0, commandSize = 0;
        // The whole command, as sized by its own length field, must lie within the range before
        // ParseSegment reads any field of it.
        if (!ReadU32(command, &cmd) || !ReadU32(command + 4, &commandSize) || !InLength(command, commandSize))
            return Fail("file to small in load commands");
        if (cmd == kLcSegment) {
            if (!ParseSegment(command, commandSize, kSegment32))
                return false;
        } else if (cmd == kLcSegment64) {
            if (!ParseSegment(command, commandSize, kSegment64))
                return false;
        }
        // Every remaining command would be this one again, already checked
        // and skipped: a count in the billions must not spin here.
        if (commandSize == 0)
            break;
        // command is 64-bit, so adding a 32-bit size cannot wrap.
        command += commandSize;
    }

    // Example: segments at 0x1000 and 0x5000 become 0 and 0x4000, and every code section address
    // moves down by the same 0x1000. A segment whose rebased start or end needs more than 32 bits
    // is refused.
    if (!m_segments.empty()) {
        uint64_t lowest = m_segments.front().vmaddr;
        for (const MachoSegment &segment : m_segments)
            lowest = std::min(lowest, segment.vmaddr);
        for (MachoSegment &segment : m_segments) {
            segment.vmaddr -= lowest;
            if (!HighHalfZero(segment.vmaddr) || !HighHalfZero(segment.vmaddr + segment.vmsize))
                return Fail("overflow");
        }
        for (MachoCodeSection &section : m_codeSections)
            section.addr -= lowest;
    }

    if (m_codeSections.empty())
        return Fail("Resource-only executables are not yet supported");

    // DisassembleInto and CodeSectionAtOrAfter both walk this list in file order. The stable sort
    // keeps load-command order among sections with equal offsets.
    std::stable_sort(m_codeSections.begin(), m_codeSections.end(),
                     [](const MachoCodeSection &a, const MachoCodeSection &b) { return a.offset < b.offset; });
    // Limits Length() to the furthest segment file end, which ParseSegment has already held to
    // Length().
    ClipLength(m_largestSegmentFileEnd);
    return Succeed();
}

bool DisassemblerMacho::ParseSegment(uint64_t command, uint32_t commandSize, const SegmentLayout &layout)
{
    // The whole command lies within the range (checked by the caller), so
    // every field read below up to commandSize is there.
    if (layout.is64 != m_is64)
        return Fail(layout.wrongBitness);
    // Guarantees that every command field read below, nsects included, lies inside the command.
    if (commandSize < layout.headerSize)
        return Fail(layout.tooShort);

    // Reads a pointer-width field: 8 bytes in the 64-bit layout and 4 bytes otherwise, widened to
    // 64 bits.
    auto word = [&](uint64_t offset) -> uint64_t {
        if (layout.is64) {
            uint64_t v = 0;
            ReadU64(command + offset, &v);
            return v;
        }
        uint32_t v = 0;
        ReadU32(command + offset, &v);
        return v;
    };
    auto u32 = [&](uint64_t offset) -> uint32_t {
        uint32_t v = 0;
        ReadU32(command + offset, &v);
        return v;
    };

    const uint32_t sectionCount = u32(layout.nsects);
    // Page-zero and link-edit segments of 64-bit files play no part at all.
    if (layout.is64 && sectionCount == 0)
        return true;

    // vmaddr may use all 64 bits here; CheckHeader tests it only after rebasing.
    const uint64_t vmaddr = word(layout.vmaddr);
    const uint64_t vmsize = word(layout.vmsize);
    const uint64_t fileoff = word(layout.fileoff);
    const uint64_t filesize = word(layout.filesize);
    if (!HighHalfZero(vmsize) || !HighHalfZero(fileoff) || !HighHalfZero(filesize))
        return Fail("overflow");

    MachoSegment segment;
    segment.vmaddr = vmaddr;
    segment.vmsize = static_cast<uint32_t>(vmsize);
    segment.fileoff = static_cast<uint32_t>(fileoff);
    segment.filesize = static_cast<uint32_t>(filesize);
    m_segments.push_back(segment);
    // Both below 2^32, so the sum cannot wrap in 64 bits.
    const uint64_t fileEnd = fileoff + filesize;
    m_largestSegmentFileEnd = std::max(m_largestSegmentFileEnd, fileEnd);
    if (fileEnd > Length())
        return Fail("segment too large");
    // 64-bit product: a huge section count cannot wrap below the size.
    if (commandSize < layout.headerSize + layout.sectionEntrySize * sectionCount)
        return Fail("sections too small");

    for (uint32_t i = 0; i < sectionCount; ++i) {
        // Example: the third entry (i = 2) of a 64-bit command starts at 72 + 80 * 2 = 232. The
        // size check above keeps every entry inside the command.
        const uint64_t section = layout.headerSize + layout.sectionEntrySize * i;
        // Sections that are not code are neither recorded nor range-checked.
        if (!IsCodeSection(u32(section + layout.sectionFlags)))
            continue;
        const uint64_t addr = word(section + layout.sectionAddr);
        const uint64_t size = word(section + layout.sectionSize);
        if (!HighHalfZero(size))
            return Fail("overflow");
        // The section must lie within its segment's address span. Differences are used so that
        // nothing overflows. Example: vmaddr 0x1000, vmsize 0x2000, addr 0x1800, size 0x900 gives
        // 0x800 ≤ 0x2000 and 0x900 ≤ 0x1800, so it is accepted.
        if (addr < vmaddr || addr - vmaddr > vmsize || size > vmsize - (addr - vmaddr))
            return Fail("section larger than segment");
        MachoCodeSection code;
        code.addr = addr;
        code.size = static_cast<uint32_t>(size);
        // The file offset is 32 bits in both layouts and is not checked here. DisassembleInto
        // checks it against the length before reading.
        code.offset = u32(section + layout.sectionOffset);
        m_codeSections.push_back(code);
    }
    return true;
}

// The first segment spanning the RVA decides. Example: vmaddr 0x1000, vmsize 0x3000, fileoff
// 0x800, filesize 0x1000. RVA 0x1400 gives 0xC00. RVA 0x2400 lies in the segment but past its file
// bytes, so it gives 0xFFFFFFFF without logging.
uint32_t DisassemblerMacho::RVAToFileOffset(uint32_t rva) const
{
    for (const MachoSegment &segment : m_segments) {
        if (!HighHalfZero(segment.vmaddr))
            continue;
        if (segment.vmaddr <= rva && rva < segment.vmaddr + segment.vmsize) {
            const uint64_t delta = rva - segment.vmaddr;
            return delta < segment.filesize ? static_cast<uint32_t>(segment.fileoff + delta) : kNoOffset;
        }
    }
    VN_LOG_WARNING << "RVAToFileOffset reached invalid point";
    return kNoOffset;
}

// Uses the same segment-span test that ScanCodeSection applies to displacement targets.
bool DisassemblerMacho::SegmentContainsRVA(uint32_t rva) const
{
    return TargetInSegment(rva);
}

bool DisassemblerMacho::TargetInSegment(uint32_t target) const
{
    for (const MachoSegment &segment : m_segments) {
        if (HighHalfZero(segment.vmaddr) && segment.vmaddr <= target && target < segment.vmaddr + segment.vmsize)
            return true;
    }
    return false;
}

// A linear search that depends on CheckHeader's sort for "first in file order".
const MachoCodeSection *DisassemblerMacho::CodeSectionAtOrAfter(uint64_t offset) const
{
    for (const MachoCodeSection &section : m_codeSections) {
        if (section.offset >= offset)
            return &section;
    }
    return nullptr;
}

// The sum is truncated to 32 bits.
uint32_t DisassemblerMacho::CodeRVA(uint32_t sectionOffset, uint64_t position) const
{
    return static_cast<uint32_t>(CodeRVADelta(sectionOffset) + position);
}

// Example: a section in a segment with rebased vmaddr 0x1000 and fileoff 0x400 gets delta 0xC00,
// so position 0x500 maps to RVA 0x1100. When no segment's file bytes hold the offset, the delta
// makes the RVA the position's distance from the section start.
uint32_t DisassemblerMacho::CodeRVADelta(uint32_t sectionOffset) const
{
    // RVA = vmaddr + (position - fileoff) of the segment holding the
    // section's start, or position - sectionOffset; in 32-bit arithmetic both
    // are a fixed amount added to the position.
    for (const MachoSegment &segment : m_segments) {
        if (segment.fileoff <= sectionOffset && sectionOffset < uint64_t{segment.fileoff} + segment.filesize)
            return static_cast<uint32_t>(segment.vmaddr) - segment.fileoff;
    }
    return 0u - sectionOffset;
}

bool DisassemblerMacho::DisassembleInto(DisassembledProgram *program)
{
    if (HasFailed())
        return false;

    // Code sections are described by the load commands only; their bytes
    // must be within the executable before anything reads them.
    for (const MachoCodeSection &section : m_codeSections) {
        if (!InLength(section.offset, section.size))
            return false;
    }

    // Addresses were rebased to 0 in CheckHeader, so no image base applies.
    program->SetImageBase(0);

    // Cleared so that a second call does not duplicate locations.
    m_rel32Locations.clear();
    for (const MachoCodeSection &section : m_codeSections)
        ScanCodeSection(section);
    // Sections are scanned in file order, and their RVAs need not ascend in that order. The
    // emission loop below expects ascending order.
    std::sort(m_rel32Locations.begin(), m_rel32Locations.end());

    size_t nextRel32 = 0;
    size_t nextSection = 0;
    uint64_t position = 0;
    while (position < Length()) {
        // A section is visited once, even when it is empty and the position
        // does not move past it.
        while (nextSection < m_codeSections.size() && m_codeSections[nextSection].offset < position)
            ++nextSection;
        if (nextSection == m_codeSections.size()) {
            if (!EmitBytes(position, Length(), program))
                return false;
            break;
        }

        const MachoCodeSection &section = m_codeSections[nextSection++];
        // Bytes between the previous section's end and this section's start, headers included, are
        // copied verbatim.
        if (!EmitBytes(position, section.offset, program))
            return false;
        const uint32_t delta = CodeRVADelta(section.offset);
        // Marks where the section's bytes begin, at the RVA of its first byte.
        if (!program->PutOrigin(delta + section.offset))
            return false;
        const uint64_t end = uint64_t{section.offset} + section.size;
        uint64_t p = section.offset;
        while (p < end) {
            const uint32_t rva = static_cast<uint32_t>(delta + p);
            // Only the next entry is compared; the list is not searched.
            if (nextRel32 < m_rel32Locations.size() && m_rel32Locations[nextRel32] == rva) {
                // The four displacement bytes must lie within the range.
                if (!InLength(p, 4))
                    return false;
                // The label is the target: the RVA just past the 4-byte displacement plus its
                // value. Example: rva 0x2001 holding 0x10 gives a label at 0x2015.
                if (!program->PutRel32(program->Rel32LabelAt(rva + LoadU32(PointerAt(p)) + 4)))
                    return false;
                ++nextRel32;
                p += 4;
            } else {
                if (!program->PutByte(*PointerAt(p)))
                    return false;
                ++p;
            }
        }
        // Any later section starting before this end is skipped by the loop at the top, so
        // overlapping bytes are emitted once.
        position = end;
    }

    // Labels are numbered only after every reference has been emitted.
    program->NumberLabels();
    return true;
}

// A byte-by-byte pattern scan rather than a full instruction decode. Any byte run that matches one
// of the forms below, with a target in some segment, is taken as a displacement.
void DisassemblerMacho::ScanCodeSection(const MachoCodeSection &section)
{
    const uint64_t end = uint64_t{section.offset} + section.size;
    const uint32_t delta = CodeRVADelta(section.offset);
    uint64_t p = section.offset;
    while (p < end) {
        const uint8_t *bytes = PointerAt(p);
        const uint64_t left = end - p;
        uint64_t operand = 0;
        // A one-byte opcode followed by a 4-byte displacement, so 5 bytes must remain in the
        // section.
        if ((bytes[0] == 0xE8 || bytes[0] == 0xE9) && left >= 5) {
            operand = p + 1;
        } else if (bytes[0] == 0x0F && left >= 6 && (bytes[1] & 0xF0) == 0x80 && bytes[1] != 0x8A &&
                   bytes[1] != 0x8B) {
            // A two-byte opcode whose second byte lies in 0x80 to 0x8F, except 0x8A and 0x8B, with
            // the displacement at +2.
            operand = p + 2;
        } else if (m_is64 && bytes[0] == 0xFF && left >= 6 && (bytes[1] == 0x15 || bytes[1] == 0x25)) {
            // 64-bit only: 0xFF followed by 0x15 or 0x25, with the displacement at +2.
            operand = p + 2;
        } else if (m_is64 && (bytes[0] == 0x48 || bytes[0] == 0x49) && left >= 7 &&
                   (bytes[1] == 0x8D || bytes[1] == 0x8B) && (bytes[2] & 0xC7) == 0x05) {
            // 64-bit only: a 0x48 or 0x49 prefix, opcode 0x8D or 0x8B, and a ModRM byte whose mod
            // and r/m bits (mask 0xC7) equal 0x05. The displacement is at +3.
            operand = p + 3;
        }
        // Every operand position is at least p + 1, so 0 can only mean no match.
        if (operand != 0) {
            const uint32_t operandRva = static_cast<uint32_t>(delta + operand);
            const uint32_t target = operandRva + LoadU32(PointerAt(operand)) + 4;
            if (TargetInSegment(target)) {
                m_rel32Locations.push_back(operandRva);
                // The displacement's own bytes are not rescanned as opcodes.
                p = operand + 4;
                continue;
            }
        }
        ++p;
    }
}

// Copies the half-open range [from, to). Nothing is copied when from ≥ to.
bool DisassemblerMacho::EmitBytes(uint64_t from, uint64_t to, DisassembledProgram *program) const
{
    for (uint64_t p = from; p < to; ++p) {
        if (!program->PutByte(*PointerAt(p)))
            return false;
    }
    return true;
}

} // namespace vnpatch

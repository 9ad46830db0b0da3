/*
 * Builds, serializes and reassembles the table form of an executable. Building sets label RVAs by
 * index into two tables and fills the gaps. After that, each instruction appends one op to m_ops
 * and puts its operand in the matching side table: origins, copy counts, copy bytes, or
 * abs32/rel32 label indexes. SerializeTo writes each table to a fixed stream. DeserializeFrom
 * reads the same streams in the same order and requires every stream to be used up. AssembleInto
 * walks the ops once with one read cursor per side table, tracking the current RVA, and records
 * each absolute location so it can emit the relocation table ahead of the bytes that followed its
 * op.
 */
#include "encodedprogram.h"

#include "armbranch.h"
#include "patchlog.h"
#include "streams.h"

#include <algorithm>
#include <new>

namespace vnpatch {

namespace {

// Marks label slots that SetLabelRva padded past but never set; FillGaps replaces every entry
// holding this value.
constexpr uint32_t kLabelGap = 0xFFFFFFFFu;
// A PE base-relocation block covers one 4 KiB page.
constexpr uint32_t kPageMask = 0xFFFu;
// The 12-bit offset field allows 4096 offsets per page; once a block holds this many,
// WritePeRelocs starts another block for the same page.
constexpr uint32_t kMaxBlockEntries = 4096;
// Upper bound on a byte table's stored count, checked in ReadByteTable together with the bytes
// left.
constexpr uint32_t kMaxStoredCount = 0x3FFFFFFF;

using Table = GrowableArray<uint32_t>;
using ByteTable = GrowableArray<uint8_t>;

// Pads the table with gap markers up to the index, then stores the RVA. Example: a table of 2
// entries and index 5 gets gaps at 2 to 5, then slot 5 is set. Setting an index twice keeps the
// later RVA; a negative index is refused.
bool SetLabelRva(Table *table, int32_t index, uint32_t rva)
{
    if (index < 0)
        return false;
    const uint32_t at = static_cast<uint32_t>(index);
    while (table->Count() <= at) {
        if (!table->Append(kLabelGap))
            return false;
    }
    (*table)[at] = rva;
    return true;
}

// The walk runs forward, so the entry before a gap is already filled, and a run of gaps copies the
// last set RVA. A gap at index 0 becomes 0. Example: [gap, 10, gap, gap, 30] becomes [0, 10, 10,
// 10, 30].
void FillGaps(Table *table)
{
    for (uint32_t i = 0; i < table->Count(); ++i) {
        if ((*table)[i] == kLabelGap)
            (*table)[i] = i ? (*table)[i - 1] : 0;
    }
}

// Little-endian: low byte first.
bool WriteU16(ByteSink *sink, uint16_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return sink->Write(bytes, 2);
}

// Little-endian. Example: 0x12345678 is written as 78 56 34 12.
bool WriteU32(ByteSink *sink, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return sink->Write(bytes, 4);
}

// Writes the count, then each value, all as variable-length numbers.
bool WriteTable(ByteSink *sink, const Table &table)
{
    if (!sink->WriteVarUInt32(table.Count()))
        return false;
    for (uint32_t value : table) {
        if (!sink->WriteVarUInt32(value))
            return false;
    }
    return true;
}

// Stores each value as its difference from the one before, so ascending tables give small numbers.
// Example: [100, 104, 200] is written as count 3, then 100, 4, 96. A smaller value wraps modulo
// 2^32, and ReadDeltaTable's addition wraps it back.
bool WriteDeltaTable(ByteSink *sink, const Table &table)
{
    if (!sink->WriteVarUInt32(table.Count()))
        return false;
    uint32_t previous = 0;
    for (uint32_t value : table) {
        if (!sink->WriteVarUInt32(value - previous))
            return false;
        previous = value;
    }
    return true;
}

// The count, then the raw bytes; an empty table writes only its count.
bool WriteByteTable(ByteSink *sink, const ByteTable &table)
{
    if (!sink->WriteVarUInt32(table.Count()))
        return false;
    return table.Empty() || sink->Write(table.Data(), table.Count());
}

// Reads the stored count and sizes the table from it. The count comes from
// a patch: every entry takes at least one byte, so a count beyond the bytes
// left is refused before any storage is reserved for it.
bool ReadCountAndReserve(ByteSource *source, uint32_t *count, Table *table)
{
    if (!source->ReadVarUInt32(count))
        return false;
    table->Clear();
    if (*count == 0)
        return true;
    if (*count > source->Remaining())
        return false;
    return table->Reserve(*count);
}

bool ReadTable(ByteSource *source, Table *table)
{
    uint32_t count;
    if (!ReadCountAndReserve(source, &count, table))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value;
        if (!source->ReadVarUInt32(&value) || !table->Append(value))
            return false;
    }
    return true;
}

// Inverse of WriteDeltaTable: a running uint32 sum of the deltas, wrapping the same way.
bool ReadDeltaTable(ByteSource *source, Table *table)
{
    uint32_t count;
    if (!ReadCountAndReserve(source, &count, table))
        return false;
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t delta;
        if (!source->ReadVarUInt32(&delta))
            return false;
        value += delta;
        if (!table->Append(value))
            return false;
    }
    return true;
}

// Copies the bytes straight from the source's current position, then advances past them.
bool ReadByteTable(ByteSource *source, ByteTable *table)
{
    uint32_t count;
    if (!source->ReadVarUInt32(&count))
        return false;
    table->Clear();
    if (count == 0)
        return true;
    // Stored tables of every kind hold at most 0x3FFFFFFF entries.
    if (count > kMaxStoredCount || count > source->Remaining())
        return false;
    if (!table->Reserve(count) || !table->Append(source->Current(), count))
        return false;
    return source->Skip(count);
}

// The next entry of a table read in order, failing when none is left.
bool Next(const Table &table, uint32_t *position, uint32_t *value)
{
    if (*position >= table.Count())
        return false;
    *value = table[(*position)++];
    return true;
}

} // namespace

bool EncodedProgram::SetAbs32LabelRVA(int32_t index, uint32_t rva)
{
    return SetLabelRva(&m_abs32Rvas, index, rva);
}

bool EncodedProgram::SetRel32LabelRVA(int32_t index, uint32_t rva)
{
    return SetLabelRva(&m_rel32Rvas, index, rva);
}

void EncodedProgram::FillLabelGaps()
{
    FillGaps(&m_abs32Rvas);
    FillGaps(&m_rel32Rvas);
}

// AssembleInto takes the next entry of m_origins as the new current RVA at this op.
bool EncodedProgram::AppendOrigin(uint32_t rva)
{
    return AppendOp(OP_ORIGIN) && m_origins.Append(rva);
}

// A lone byte becomes OP_COPY_BYTE with no count entry. When another copy follows, that op is
// upgraded to OP_COPY with count 1, and the new bytes extend it. Example: AppendCopy(1, "a") then
// AppendCopy(3, "bcd") leaves one OP_COPY, count 4 and bytes "abcd". With n of 0 and no copy
// before it, an OP_COPY with count 0 is added.
bool EncodedProgram::AppendCopy(uint32_t n, const uint8_t *bytes)
{
    if (!m_ops.Empty() && m_ops.Last() == OP_COPY_BYTE) {
        m_ops.Last() = OP_COPY;
        if (!m_copyCounts.Append(1))
            return false;
    }
    if (!m_ops.Empty() && m_ops.Last() == OP_COPY) {
        // Guards Last() on the counts table; an OP_COPY reached here is expected to have its count
        // entry.
        if (m_copyCounts.Empty() || !m_copyBytes.Append(bytes, n))
            return false;
        m_copyCounts.Last() += n;
        return true;
    }
    if (n == 1)
        return AppendOp(OP_COPY_BYTE) && m_copyBytes.Append(bytes[0]);
    return AppendOp(OP_COPY) && m_copyCounts.Append(n) && m_copyBytes.Append(bytes, n);
}

// A negative index is stored as a large unsigned value; AssembleInto refuses it as out of range.
bool EncodedProgram::AppendRel32(int32_t labelIndex)
{
    return AppendOp(OP_REL32) && m_rel32Ix.Append(static_cast<uint32_t>(labelIndex));
}

bool EncodedProgram::AppendAbs32(int32_t labelIndex)
{
    return AppendOp(OP_ABS32) && m_abs32Ix.Append(static_cast<uint32_t>(labelIndex));
}

// The compressed op itself is the op code; AssembleInto's default case decodes it.
bool EncodedProgram::AppendRel32Arm(uint16_t compressedOp, int32_t labelIndex)
{
    return AppendOp(compressedOp) && m_rel32Ix.Append(static_cast<uint32_t>(labelIndex));
}

bool EncodedProgram::AppendPeRelocs(ExecutableKind kind)
{
    return AppendOp(kind == WIN_32_X86 ? OP_PE_RELOCS : OP_PE64_RELOCS);
}

bool EncodedProgram::AppendElfRelocs()
{
    return AppendOp(OP_ELF_RELOCS);
}

bool EncodedProgram::AppendElfArmRelocs()
{
    return AppendOp(OP_ELF_ARM_RELOCS);
}

bool EncodedProgram::SerializeTo(ByteSinkSet *streams) const
{
    if (streams->Count() < kEncodedProgramStreams)
        return false;
    // Only the low 32 bits of the image base are stored. They go into stream 0 ahead of the
    // origins, so DeserializeFrom must read them first.
    if (!streams->Stream(0).WriteVarUInt32(static_cast<uint32_t>(m_imageBase)))
        return false;

    // Every table is attempted even after a failure; the result tells
    // whether all of them were written.
    bool ok = WriteDeltaTable(&streams->Stream(5), m_abs32Rvas);
    ok = WriteDeltaTable(&streams->Stream(6), m_rel32Rvas) && ok;
    ok = WriteTable(&streams->Stream(0), m_origins) && ok;

    ByteSink &opStream = streams->Stream(1);
    // Reserves at least one byte per op beyond what the stream already holds, plus a small margin,
    // before the op table is written.
    opStream.Reserve(static_cast<uint64_t>(m_ops.Count()) + opStream.Size() + 5);
    ok = WriteTable(&opStream, m_ops) && ok;

    ok = WriteTable(&streams->Stream(7), m_copyCounts) && ok;
    ok = WriteByteTable(&streams->Stream(2), m_copyBytes) && ok;
    ok = WriteTable(&streams->Stream(3), m_abs32Ix) && ok;
    ok = WriteTable(&streams->Stream(4), m_rel32Ix) && ok;
    return ok;
}

// Reads the same streams in the same order as SerializeTo. Stream 0 holds the image base first,
// then the origins.
bool EncodedProgram::DeserializeFrom(ByteSourceSet *streams)
{
    if (streams->Count() < kEncodedProgramStreams)
        return false;
    uint32_t imageBase;
    if (!streams->Stream(0).ReadVarUInt32(&imageBase))
        return false;
    m_imageBase = imageBase;

    if (!ReadDeltaTable(&streams->Stream(5), &m_abs32Rvas) || !ReadDeltaTable(&streams->Stream(6), &m_rel32Rvas) ||
        !ReadTable(&streams->Stream(0), &m_origins) || !ReadTable(&streams->Stream(1), &m_ops) ||
        !ReadTable(&streams->Stream(7), &m_copyCounts) || !ReadByteTable(&streams->Stream(2), &m_copyBytes) ||
        !ReadTable(&streams->Stream(3), &m_abs32Ix) || !ReadTable(&streams->Stream(4), &m_rel32Ix))
        return false;

    // Trailing bytes in any of the nine streams make the load fail.
    for (uint32_t i = 0; i < kEncodedProgramStreams; ++i) {
        if (!streams->Stream(i).Empty())
            return false;
    }
    return true;
}

bool EncodedProgram::AssembleInto(ByteSink *sink)
{
    // RVA of the next output byte; it stays 0 until an origin op sets it.
    uint32_t rva = 0;
    uint32_t originAt = 0;
    uint32_t copyCountAt = 0;
    uint32_t copyByteAt = 0;
    uint32_t rel32At = 0;
    uint32_t abs32At = 0;
    // Relocation tables are written after the walk, when all absolute
    // locations are known; what follows their op waits in the side sink.
    ByteSink side;
    // Becomes the side sink once a relocation op is seen, so later bytes wait there.
    ByteSink *out = sink;
    uint16_t peType = 0;
    uint32_t elfType = 0;

    for (uint32_t opIndex = 0; opIndex < m_ops.Count(); ++opIndex) {
        const uint32_t op = m_ops[opIndex];
        switch (op) {
        case OP_ORIGIN:
            if (!Next(m_origins, &originAt, &rva))
                return false;
            break;
        case OP_COPY: {
            uint32_t n;
            if (!Next(m_copyCounts, &copyCountAt, &n))
                return false;
            // copyByteAt never passes the byte count, so the subtraction cannot wrap.
            if (n) {
                if (n > m_copyBytes.Count() - copyByteAt || !out->Write(m_copyBytes.Data() + copyByteAt, n))
                    return false;
                copyByteAt += n;
            }
            rva += n;
            break;
        }
        case OP_COPY_BYTE:
            if (copyByteAt >= m_copyBytes.Count() || !out->WriteByte(m_copyBytes[copyByteAt]))
                return false;
            ++copyByteAt;
            rva += 1;
            break;
        case OP_REL32: {
            uint32_t index;
            if (!Next(m_rel32Ix, &rel32At, &index) || index >= m_rel32Rvas.Count())
                return false;
            // The displacement is measured from the end of the 4-byte field. Example: label RVA
            // 0x2000 and field at 0x1000 give 0x2000 - 0x1004 = 0xFFC.
            if (!WriteU32(out, m_rel32Rvas[index] - (rva + 4)))
                return false;
            rva += 4;
            break;
        }
        case OP_ABS32: {
            uint32_t index;
            if (!Next(m_abs32Ix, &abs32At, &index) || index >= m_abs32Rvas.Count())
                return false;
            // Records the field's RVA for the relocation table; this is why assembly runs once per
            // program.
            if (!m_abs32Relocs.Append(rva))
                return false;
            // Adds only the low 32 bits of the image base. Example: label 0x1500 with base
            // 0x400000 writes 0x401500.
            if (!WriteU32(out, m_abs32Rvas[index] + static_cast<uint32_t>(m_imageBase)))
                return false;
            rva += 4;
            break;
        }
        case OP_PE_RELOCS:
        case OP_PE64_RELOCS:
            // A second relocation op of either PE kind fails the assembly.
            if (peType)
                return false;
            // The base-relocation entry type placed in the top 4 bits of each PE entry.
            peType = op == OP_PE_RELOCS ? 3 : 10;
            out = &side;
            break;
        case OP_ELF_RELOCS:
        case OP_ELF_ARM_RELOCS:
            if (elfType)
                return false;
            // The value written as the second word of each ELF relocation entry.
            elfType = op == OP_ELF_RELOCS ? 8 : 23;
            out = &side;
            break;
        default: {
            // Bits 12 to 15 of the low half name the ARM branch kind plus one.
            const uint16_t compressed = static_cast<uint16_t>(op & 0xFFFF);
            // Example: compressed op 0x3ABC gives selector 3, so kind 2.
            const uint32_t selector = compressed >> 12;
            if (selector < 1 || selector > 5)
                return false;
            const uint32_t kind = selector - 1;
            const uint16_t size = ArmBranchSize(kind);
            uint32_t index;
            if (!Next(m_rel32Ix, &rel32At, &index) || index >= m_rel32Rvas.Count())
                return false;
            uint32_t instruction;
            // Unlike OP_REL32, the displacement is measured from the branch's own RVA.
            if (!DecompressArmBranch(kind, compressed, m_rel32Rvas[index] - rva, &instruction))
                return false;
            bool written;
            // Thumb kinds write one 16-bit unit and ARM writes one 32-bit word. Other kinds write
            // two halfwords, high half first.
            if (kind == ARM_BRANCH_THUMB_COND || kind == ARM_BRANCH_THUMB)
                written = WriteU16(out, static_cast<uint16_t>(instruction));
            else if (kind == ARM_BRANCH_ARM)
                written = WriteU32(out, instruction);
            else
                written = WriteU16(out, static_cast<uint16_t>(instruction >> 16)) &&
                          WriteU16(out, static_cast<uint16_t>(instruction));
            if (!written)
                return false;
            rva += size;
            break;
        }
        }
    }

    // Sorting happens only when a relocation op was seen.
    if (peType || elfType)
        SortRelocs();
    // Bytes before the relocation op already went to the sink. The table follows them, then
    // everything that came after the op.
    if (peType && (!WritePeRelocs(sink, peType) || !sink->Append(&side)))
        return false;
    if (elfType && (!WriteElfRelocs(sink, elfType) || !sink->Append(&side)))
        return false;

    // Every copy, byte and index table must be used up exactly.
    return copyCountAt == m_copyCounts.Count() && copyByteAt == m_copyBytes.Count() &&
           abs32At == m_abs32Ix.Count() && rel32At == m_rel32Ix.Count();
}

void EncodedProgram::SortRelocs()
{
    // The last recorded location keeps its place: the stored relocation
    // tables were made with this order, and reassembled files must match
    // them byte for byte.
    if (m_abs32Relocs.Count() > 1)
        std::sort(m_abs32Relocs.Data(), m_abs32Relocs.Data() + m_abs32Relocs.Count() - 1);
}

// Groups the locations into one block per 4 KiB page. Each block holds the page RVA, a size of 8 +
// 2 * entries, and entries of type << 12 | offset. Example with type 3 and locations 0x1004,
// 0x1010, 0x2008: block 0x1000 of size 12 with 0x3004 and 0x3010, then block 0x2000 of size 12
// with 0x3008 and a padding 0.
bool EncodedProgram::WritePeRelocs(ByteSink *sink, uint16_t type)
{
    if (m_abs32Relocs.Empty())
        return true;
    // One spare slot for the padding entry that keeps a block's size a
    // multiple of 4.
    uint16_t entries[kMaxBlockEntries + 1];
    uint32_t entryCount = 0;
    // A new block begins whenever the page changes, so locations out of page order produce extra
    // blocks.
    uint32_t page = m_abs32Relocs[0] & ~kPageMask;

    auto writeBlock = [&]() {
        // The padding entry is 0, which is type 0 at offset 0.
        if (entryCount & 1)
            entries[entryCount++] = 0;
        if (!WriteU32(sink, page) || !WriteU32(sink, 8 + 2 * entryCount))
            return false;
        for (uint32_t i = 0; i < entryCount; ++i) {
            if (!WriteU16(sink, entries[i]))
                return false;
        }
        return true;
    };

    for (uint32_t location : m_abs32Relocs) {
        const uint32_t locationPage = location & ~kPageMask;
        // A full block is continued by a further block for the same page;
        // only origins that revisit a page can fill one.
        if (locationPage != page || entryCount == kMaxBlockEntries) {
            if (!writeBlock())
                return false;
            page = locationPage;
            entryCount = 0;
        }
        entries[entryCount++] = static_cast<uint16_t>(type << 12 | (location & kPageMask));
    }
    return writeBlock();
}

// Two little-endian words per location: the location, then the type.
bool EncodedProgram::WriteElfRelocs(ByteSink *sink, uint32_t type)
{
    for (uint32_t location : m_abs32Relocs) {
        if (!WriteU32(sink, location) || !WriteU32(sink, type))
            return false;
    }
    return true;
}

void EncodedProgram::LogSummary() const
{
    VN_LOG_DEBUG << "EncodedProgram Summary"
                 << "\n  image base  " << m_imageBase << "\n  abs32 rvas  " << m_abs32Rvas.Count()
                 << "\n  rel32 rvas  " << m_rel32Rvas.Count() << "\n  ops         " << m_ops.Count()
                 << "\n  origins     " << m_origins.Count() << "\n  copy_counts " << m_copyCounts.Count()
                 << "\n  copy_bytes  " << m_copyBytes.Count() << "\n  abs32_ix    " << m_abs32Ix.Count()
                 << "\n  rel32_ix    " << m_rel32Ix.Count();
}

PatchStatus SaveEncodedProgram(const EncodedProgram *program, ByteSinkSet *streams)
{
    return program->SerializeTo(streams) ? PATCH_OK : PATCH_STREAM_ERROR;
}

// Allocation failure and read failure give the same status; a partly read program is deleted and
// *out stays null.
PatchStatus LoadEncodedProgram(ByteSourceSet *streams, EncodedProgram **out)
{
    *out = nullptr;
    EncodedProgram *program = new (std::nothrow) EncodedProgram;
    if (!program)
        return PATCH_PROGRAM_READ_ERROR;
    if (!program->DeserializeFrom(streams)) {
        delete program;
        return PATCH_PROGRAM_READ_ERROR;
    }
    *out = program;
    return PATCH_OK;
}

PatchStatus AssembleEncodedProgram(EncodedProgram *program, ByteSink *sink)
{
    return program->AssembleInto(sink) ? PATCH_OK : PATCH_ASSEMBLY_FAILED;
}

void FreeEncodedProgram(EncodedProgram *program)
{
    delete program;
}

} // namespace vnpatch

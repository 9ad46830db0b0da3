/*
 * Builds a program as a list of instructions stored in memory-mapped blocks, plus two RVA-keyed
 * label maps, one for abs32 and one for rel32 targets. Disassemblers call the Put methods and the
 * label lookups while walking a file, and each lookup adds one use to its label. NumberLabels then
 * numbers the labels in RVA order, TrimLabels may turn rarely used ARM branches back into plain
 * bytes and drop their labels, and BuildEncodedProgram replays the instructions into an
 * EncodedProgram by label index. UnassignIndexes and AssignRemainingIndexes let the indexes be
 * rebuilt around ones already set, keeping neighbours adjacent where free numbers allow.
 */
#include "disassembledprogram.h"

#include "encodedprogram.h"
#include "patchlog.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <new>
#include <type_traits>
#include <vector>

namespace vnpatch {

namespace {

// Emit stops appending once the program holds this many instructions.
constexpr uint32_t kMaxInstructions = 0x3FFFFFFF;

// Finds or creates the label at an RVA in one map, and counts this call as a use either way, so a
// label reached by two lookups has count 2. The returned pointer stays valid while the entry stays
// in the map, because std::map nodes do not move.
Label *LabelAt(DisassembledProgram::LabelMap &labels, uint32_t rva)
{
    auto found = labels.find(rva);
    if (found != labels.end()) {
        ++found->second.count;
        return &found->second;
    }
    // Running out of memory must become a failed lookup, not an exception
    // that unwinds through the disassembler.
    try {
        // A new label starts unnumbered, with this lookup as its first use.
        Label label;
        label.rva = rva;
        label.index = -1;
        label.count = 1;
        return &labels.emplace(rva, label).first->second;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Numbers the labels 0, 1, 2, ... in map order, which is ascending RVA. A label that already has a
// number is logged but renumbered anyway. Example: labels at 0x1000, 0x1010 and 0x2000 get 0, 1
// and 2.
void NumberMap(DisassembledProgram::LabelMap &labels)
{
    int32_t index = 0;
    for (auto &entry : labels) {
        Label &label = entry.second;
        if (label.index != -1)
            VN_LOG_ERROR << "REACHED UNREACHABLE";
        label.index = index++;
    }
}

void AssignRemainingInMap(DisassembledProgram::LabelMap &labels)
{
    // One flag per possible index, sized to the label count and grown to cover any pre-assigned
    // index beyond it. True means the number is still free.
    std::vector<bool> available(labels.size(), true);
    size_t preAssigned = 0;
    for (const auto &entry : labels) {
        const int32_t index = entry.second.index;
        if (index == -1)
            continue;
        // A negative index other than -1 counts as pre-assigned but reserves no number.
        if (index >= 0) {
            if (static_cast<size_t>(index) >= available.size())
                available.resize(static_cast<size_t>(index) + 1, true);
            available[static_cast<size_t>(index)] = false;
        }
        ++preAssigned;
    }
    VN_LOG_DEBUG << preAssigned << " of " << labels.size() << " labels pre-assigned";

    // Labels tend to keep their neighbours, so an unnumbered label first
    // tries the number after its predecessor's, then the one before its
    // successor's, and only then the lowest free one.
    int fillForward = 0;
    // Forward pass: an unnumbered label takes its predecessor's index plus one if that number is
    // free. A label whose predecessor is missing or unnumbered tries 0. Because previous then
    // moves to the newly numbered label, a run of unnumbered labels after index 4 becomes 5, 6, 7
    // while those numbers are free.
    const Label *previous = nullptr;
    for (auto &entry : labels) {
        Label &label = entry.second;
        if (label.index == -1) {
            int64_t index = 0;
            if (previous && previous->index != -1)
                index = static_cast<int64_t>(previous->index) + 1;
            if (index >= 0 && static_cast<uint64_t>(index) < available.size() && available[index]) {
                label.index = static_cast<int32_t>(index);
                available[index] = false;
                ++fillForward;
            }
        }
        previous = &label;
    }

    // Backward pass, from the highest RVA: an unnumbered label takes its successor's index minus
    // one if free, and the last label tries the highest slot. A label whose successor is
    // unnumbered or numbered 0 is left for the final pass.
    int fillBackward = 0;
    const Label *next = nullptr;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
        Label &label = it->second;
        if (label.index == -1) {
            int64_t index = -1;
            if (!next)
                index = static_cast<int64_t>(available.size()) - 1;
            else if (next->index > 0)
                index = static_cast<int64_t>(next->index) - 1;
            if (index >= 0 && available[index]) {
                label.index = static_cast<int32_t>(index);
                available[index] = false;
                ++fillBackward;
            }
        }
        next = &label;
    }

    // Final pass: the remaining labels take the lowest free numbers in RVA order. The cursor only
    // moves up, because every number below it is already taken.
    int fillIn = 0;
    size_t index = 0;
    for (auto &entry : labels) {
        Label &label = entry.second;
        if (label.index != -1)
            continue;
        while (index < available.size() && !available[index])
            ++index;
        // Only labels that shared a pre-assigned number can run past the end.
        if (index == available.size())
            available.push_back(true);
        label.index = static_cast<int32_t>(index);
        available[index] = false;
        ++index;
        ++fillIn;
    }
    VN_LOG_DEBUG << "  fill forward " << fillForward << "  backward " << fillBackward << "  infill " << fillIn;
}

} // namespace

DisassembledProgram::DisassembledProgram(ExecutableKind kind) : m_kind(kind) {}

// Follows the link word at the start of each block and unmaps every block, which frees all
// block-allocated instructions at once. The 256 shared byte instructions live on the heap, so they
// are deleted separately.
DisassembledProgram::~DisassembledProgram()
{
    while (m_block) {
        void *next = *static_cast<void **>(m_block);
        ::munmap(m_block, kInstructionBlockSize);
        m_block = next;
    }
    if (m_byteCache) {
        for (int i = 0; i < 256; ++i)
            delete m_byteCache[i];
        delete[] m_byteCache;
    }
}

void *DisassembledProgram::AllocateInstruction(size_t size)
{
    // Rounds the size up to a multiple of 8, so each instruction starts aligned; for example, 12
    // becomes 16.
    size = (size + kInstructionAlignment - 1) & ~(kInstructionAlignment - 1);
    // A new block is mapped when there is none yet, or when the rounded size does not fit in what
    // is left of the current one.
    if (!m_block || m_blockUsed + size > kInstructionBlockSize) {
        // Mapped, not taken from the heap: freeing the program gives the
        // blocks back to the system at once, before the next step allocates.
        void *block = ::mmap(nullptr, kInstructionBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            return nullptr;
        *static_cast<void **>(block) = m_block;
        m_block = block;
        m_blockUsed = kInstructionAlignment; // behind the link to the previous block
    }
    void *at = static_cast<char *>(m_block) + m_blockUsed;
    m_blockUsed += size;
    return at;
}

// Constructs a T in block memory. Since T has no destructor to run, freeing the blocks is its only
// cleanup. Returns null when no block space can be had, and Emit then refuses the null.
template <typename T, typename... Arguments>
T *DisassembledProgram::MakeInstruction(Arguments... arguments)
{
    static_assert(std::is_trivially_destructible<T>::value, "instructions are freed with their blocks");
    static_assert(alignof(T) <= kInstructionAlignment, "instructions fit the block alignment");
    void *at = AllocateInstruction(sizeof(T));
    return at ? new (at) T(arguments...) : nullptr;
}

bool DisassembledProgram::Emit(Instruction *instruction)
{
    // An instruction that is not appended stays in its block until the
    // program goes.
    if (!instruction || m_instructions.Failed() || m_instructions.Count() >= kMaxInstructions)
        return false;
    return m_instructions.Append(instruction);
}

bool DisassembledProgram::PutOrigin(uint32_t rva)
{
    return Emit(MakeInstruction<OriginInstruction>(rva));
}

bool DisassembledProgram::PutPeRelocs()
{
    return Emit(MakeInstruction<PlainInstruction>(INSN_PE_RELOCS));
}

bool DisassembledProgram::PutElfRelocs()
{
    return Emit(MakeInstruction<PlainInstruction>(INSN_ELF_RELOCS));
}

bool DisassembledProgram::PutElfArmRelocs()
{
    return Emit(MakeInstruction<PlainInstruction>(INSN_ELF_ARM_RELOCS));
}

// Creates the 256 INSN_BYTE instructions on the heap, each holding its value in the info bits. If
// any allocation fails, it frees those already made and leaves m_byteCache null, so the next
// PutByte tries again.
bool DisassembledProgram::BuildByteCache()
{
    PlainInstruction **cache = new (std::nothrow) PlainInstruction *[256];
    if (!cache)
        return false;
    for (uint32_t v = 0; v < 256; ++v) {
        cache[v] = new (std::nothrow) PlainInstruction(INSN_BYTE, v);
        if (!cache[v]) {
            for (uint32_t made = 0; made < v; ++made)
                delete cache[made];
            delete[] cache;
            return false;
        }
    }
    m_byteCache = cache;
    return true;
}

bool DisassembledProgram::PutByte(uint32_t value)
{
    if (!m_byteCache && !BuildByteCache())
        return false;
    // Masking picks the shared entry, so 0x1FF and 0xFF both append the same pointer. One cached
    // instruction can appear many times in the list.
    return Emit(m_byteCache[value & 0xFF]);
}

bool DisassembledProgram::PutBytes(const uint8_t *bytes, uint32_t length)
{
    return Emit(MakeInstruction<BytesInstruction>(bytes, length));
}

bool DisassembledProgram::PutRel32(Label *label)
{
    if (!label) {
        VN_LOG_ERROR << "REACHED UNREACHABLE";
        return false;
    }
    return Emit(MakeInstruction<LabelInstruction>(INSN_REL32, label));
}

bool DisassembledProgram::PutAbs32(Label *label)
{
    if (!label) {
        VN_LOG_ERROR << "REACHED UNREACHABLE";
        return false;
    }
    return Emit(MakeInstruction<LabelInstruction>(INSN_ABS32, label));
}

bool DisassembledProgram::PutRel32Arm(uint16_t compressedOp, Label *label, const uint8_t *armOp, uint16_t opSize)
{
    if (!label) {
        VN_LOG_ERROR << "REACHED UNREACHABLE";
        return false;
    }
    return Emit(MakeInstruction<Rel32ArmInstruction>(compressedOp, label, armOp, opSize));
}

Label *DisassembledProgram::Rel32LabelAt(uint32_t rva)
{
    return LabelAt(m_rel32Labels, rva);
}

Label *DisassembledProgram::Abs32LabelAt(uint32_t rva)
{
    return LabelAt(m_abs32Labels, rva);
}

// The two maps are numbered separately, each starting from 0.
void DisassembledProgram::NumberLabels()
{
    NumberMap(m_abs32Labels);
    NumberMap(m_rel32Labels);
}

bool DisassembledProgram::TrimLabels()
{
    if (m_kind != ELF_32_ARM)
        return true;
    VN_LOG_DEBUG << "TrimLabels: threshold " << kArmLabelTrimThreshold;

    // Rarely used branch targets cost more in the label tables than they
    // save: their branches go back to plain bytes.
    Instruction **items = m_instructions.Data();
    // Rewrites the instruction array in place. A replaced branch stays in its block until the
    // program is freed.
    for (uint32_t i = 0; i < m_instructions.Count(); ++i) {
        Instruction *instruction = items[i];
        if (instruction->Op() == INSN_REL32) {
            // Only ARM branches may refer to a label that is dropped; any
            // other reference would be left pointing at a freed label.
            if (static_cast<LabelInstruction *>(instruction)->GetLabel()->count <= kArmLabelTrimThreshold)
                return false;
            continue;
        }
        if (instruction->Op() != INSN_REL32_ARM)
            continue;
        auto *branch = static_cast<Rel32ArmInstruction *>(instruction);
        // A label reached by five lookups has count 5 and is trimmed; one reached by six keeps its
        // branches.
        if (branch->GetLabel()->count > kArmLabelTrimThreshold)
            continue;
        // A branch with no recorded bytes cannot be turned back into bytes, so trimming fails.
        if (branch->OpSize() == 0)
            return false;
        // The new instruction points at the branch's bytes in the file rather than copying them.
        BytesInstruction *bytes = MakeInstruction<BytesInstruction>(branch->ArmOp(), branch->OpSize());
        if (!bytes)
            return false;
        items[i] = bytes;
    }

    // The labels go only after the walk: until then instructions refer to them.
    for (auto it = m_rel32Labels.begin(); it != m_rel32Labels.end();) {
        if (it->second.count <= kArmLabelTrimThreshold)
            it = m_rel32Labels.erase(it);
        else
            ++it;
    }
    return true;
}

// Writes the label indexes first, then the instructions in list order. Any failed append deletes
// the partial program and returns null. Instructions are encoded by their label's index rather
// than its address, so the numbering from NumberLabels or AssignRemainingIndexes is what the
// encoded program refers to.
EncodedProgram *DisassembledProgram::BuildEncodedProgram() const
{
    EncodedProgram *encoded = new (std::nothrow) EncodedProgram;
    if (!encoded)
        return nullptr;
    encoded->SetImageBase(m_imageBase);

    bool ok = true;
    for (auto it = m_abs32Labels.begin(); ok && it != m_abs32Labels.end(); ++it)
        ok = encoded->SetAbs32LabelRVA(it->second.index, it->second.rva);
    for (auto it = m_rel32Labels.begin(); ok && it != m_rel32Labels.end(); ++it)
        ok = encoded->SetRel32LabelRVA(it->second.index, it->second.rva);
    if (!ok) {
        delete encoded;
        return nullptr;
    }
    encoded->FillLabelGaps();

    for (const Instruction *instruction : m_instructions) {
        switch (instruction->Op()) {
        case INSN_ORIGIN:
            ok = encoded->AppendOrigin(static_cast<const OriginInstruction *>(instruction)->Rva());
            break;
        case INSN_PE_RELOCS:
            ok = encoded->AppendPeRelocs(m_kind);
            break;
        case INSN_ELF_RELOCS:
            ok = encoded->AppendElfRelocs();
            break;
        // A cached byte instruction carries its value in the info bits, and it goes out as a
        // one-byte copy.
        case INSN_BYTE: {
            const uint8_t byte = static_cast<uint8_t>(instruction->Info() & 0xFF);
            ok = encoded->AppendCopy(1, &byte);
            break;
        }
        case INSN_REL32:
            ok = encoded->AppendRel32(static_cast<const LabelInstruction *>(instruction)->GetLabel()->index);
            break;
        case INSN_ABS32:
            ok = encoded->AppendAbs32(static_cast<const LabelInstruction *>(instruction)->GetLabel()->index);
            break;
        case INSN_REL32_ARM: {
            const auto *branch = static_cast<const Rel32ArmInstruction *>(instruction);
            ok = encoded->AppendRel32Arm(branch->CompressedOp(), branch->GetLabel()->index);
            break;
        }
        case INSN_ELF_ARM_RELOCS:
            ok = encoded->AppendElfArmRelocs();
            break;
        case INSN_BYTES: {
            const auto *bytes = static_cast<const BytesInstruction *>(instruction);
            ok = encoded->AppendCopy(bytes->Length(), bytes->Bytes());
            break;
        }
        // An unknown op is logged and skipped. At this point ok is still true, because any earlier
        // false has already returned.
        default:
            VN_LOG_ERROR << "REACHED UNREACHABLE"
                         << "Unknown Insn OP kind";
            break;
        }
        if (!ok) {
            delete encoded;
            return nullptr;
        }
    }
    return encoded;
}

void DisassembledProgram::UnassignIndexes()
{
    for (auto &entry : m_abs32Labels)
        entry.second.index = -1;
    for (auto &entry : m_rel32Labels)
        entry.second.index = -1;
}

void DisassembledProgram::AssignRemainingIndexes()
{
    AssignRemainingInMap(m_abs32Labels);
    AssignRemainingInMap(m_rel32Labels);
}

void DisassembledProgram::PrintLabelCounts() const
{
    for (const auto &entry : m_rel32Labels) {
        if (entry.second.index != -1)
            std::printf("%d\n", static_cast<int>(entry.second.count));
    }
}

Label *DisassembledProgram::InstructionAbs32Label(const Instruction *instruction)
{
    if (instruction->Op() == INSN_ABS32)
        return static_cast<const LabelInstruction *>(instruction)->GetLabel();
    return nullptr;
}

Label *DisassembledProgram::InstructionRel32Label(const Instruction *instruction)
{
    if (instruction->Op() == INSN_REL32)
        return static_cast<const LabelInstruction *>(instruction)->GetLabel();
    if (instruction->Op() == INSN_REL32_ARM)
        return static_cast<const Rel32ArmInstruction *>(instruction)->GetLabel();
    return nullptr;
}

PatchStatus TrimProgramLabels(DisassembledProgram *program)
{
    return program->TrimLabels() ? PATCH_OK : PATCH_TRIM_FAILED;
}

PatchStatus EncodeProgram(const DisassembledProgram *program, EncodedProgram **out)
{
    *out = nullptr;
    EncodedProgram *encoded = program->BuildEncodedProgram();
    if (!encoded)
        return PATCH_FAILED;
    *out = encoded;
    return PATCH_OK;
}

} // namespace vnpatch

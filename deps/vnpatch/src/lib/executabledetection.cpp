/*
 * Picks a disassembler for a byte range by trying a fixed list of factories in turn and keeping
 * the first whose header check accepts. It then uses that disassembler either to report the
 * executable's kind and length or to disassemble into a new program that the caller owns.
 */
#include "executabledetection.h"

#include "disassembledprogram.h"
#include "disassembler.h"
#include "disassembler_elf32arm.h"
#include "disassembler_elf32x86.h"
#include "disassembler_elf64x64.h"
#include "disassembler_macho.h"
#include "disassembler_win32.h"

#include <new>

namespace vnpatch {

namespace {

using DisassemblerFactory = Disassembler *(*)(const uint8_t *start, size_t length);

// Builds a candidate over the range without checking it; FindDisassembler decides through
// CheckHeader.
template <typename T>
Disassembler *Create(const uint8_t *start, size_t length)
{
    return new T(start, length);
}

// Tried in this order; within a format family the machine and bitness
// checks of the header decide which class accepts.
const DisassemblerFactory kCandidates[] = {
    // PE32 and PE32+ come first.
    &Create<DisassemblerWin32X86>,
    &Create<DisassemblerWin32X64>,
    &Create<DisassemblerElf32X86>,
    &Create<DisassemblerElf64X64>,
    &Create<DisassemblerElf32ARM>,
    // Mach-O comes last.
    &Create<DisassemblerMacho>,
};

} // namespace

std::unique_ptr<Disassembler> FindDisassembler(const uint8_t *start, size_t length)
{
    for (DisassemblerFactory create : kCandidates) {
        // A rejected candidate is freed when this pointer is replaced on the next iteration.
        std::unique_ptr<Disassembler> disassembler(create(start, length));
        if (disassembler->CheckHeader())
            return disassembler;
    }
    return nullptr;
}

PatchStatus IdentifyExecutable(const uint8_t *start, size_t length, ExecutableKind *kind, uint32_t *executableLength)
{
    *kind = UNKNOWN;
    *executableLength = 0;
    std::unique_ptr<Disassembler> disassembler = FindDisassembler(start, length);
    if (!disassembler)
        return PATCH_NOT_EXECUTABLE;
    *kind = disassembler->Kind();
    *executableLength = disassembler->Length();
    return PATCH_OK;
}

PatchStatus DisassembleExecutable(const uint8_t *start, size_t length, DisassembledProgram **program)
{
    *program = nullptr;
    std::unique_ptr<Disassembler> disassembler = FindDisassembler(start, length);
    if (!disassembler)
        return PATCH_NOT_EXECUTABLE;
    // The program takes the kind reported by the accepting disassembler; on a failed allocation or
    // disassembly the partial program is freed here and *program stays null.
    std::unique_ptr<DisassembledProgram> result(new (std::nothrow) DisassembledProgram(disassembler->Kind()));
    if (!result || !disassembler->DisassembleInto(result.get()))
        return PATCH_DISASSEMBLY_FAILED;
    *program = result.release();
    return PATCH_OK;
}

void FreeDisassembledProgram(DisassembledProgram *program)
{
    delete program;
}

} // namespace vnpatch

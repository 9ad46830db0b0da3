// Entry points that pick a disassembler for a byte range and use it.
#pragma once

#include "executablekind.h"
#include "patchstatus.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vnpatch {

class Disassembler;
class DisassembledProgram;

// The first disassembler, in a fixed order of formats, whose header check
// accepts the range; null when none does.
std::unique_ptr<Disassembler> FindDisassembler(const uint8_t *start, size_t length);

// PATCH_OK with the executable's kind and its length (trailing bytes not
// counted), or PATCH_NOT_EXECUTABLE with both outputs 0.
PatchStatus IdentifyExecutable(const uint8_t *start, size_t length, ExecutableKind *kind, uint32_t *executableLength);

// Sets *program to null first. PATCH_OK with a new program (free it with
// FreeDisassembledProgram; the bytes must outlive it), PATCH_NOT_EXECUTABLE
// when no disassembler accepts the range, or PATCH_DISASSEMBLY_FAILED.
PatchStatus DisassembleExecutable(const uint8_t *start, size_t length, DisassembledProgram **program);

// Null is ignored.
void FreeDisassembledProgram(DisassembledProgram *program);

} // namespace vnpatch

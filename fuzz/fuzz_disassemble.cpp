// Executables come from downloads: every byte range must give a status, and
// an accepted one must get through the whole pipeline the patcher runs on it
// (trim, encode, serialize, read back, assemble) without reading outside the
// range.
#include "disassembledprogram.h"
#include "encodedprogram.h"
#include "executabledetection.h"
#include "log.h"
#include "streams.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace vnpatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Diagnostics of the walk only cost time here; assertions (level 0)
    // still end the run.
    nestlog::setLogLevel(0);
    ExecutableKind kind = UNKNOWN;
    uint32_t length = 0;
    const PatchStatus identified = IdentifyExecutable(data, size, &kind, &length);
    if (identified != PATCH_OK && identified != PATCH_NOT_EXECUTABLE)
        abort();
    if (length > size || (identified == PATCH_NOT_EXECUTABLE && (kind != UNKNOWN || length != 0)))
        abort();

    DisassembledProgram *program = nullptr;
    const PatchStatus status = DisassembleExecutable(data, size, &program);
    if ((status == PATCH_OK) != (program != nullptr))
        abort();
    if (status == PATCH_NOT_EXECUTABLE && identified != PATCH_NOT_EXECUTABLE)
        abort();
    if (status != PATCH_OK) {
        if (status != PATCH_NOT_EXECUTABLE && status != PATCH_DISASSEMBLY_FAILED)
            abort();
        return 0;
    }
    if (program->Kind() != kind)
        abort();

    if (TrimProgramLabels(program) == PATCH_OK) {
        EncodedProgram *encoded = nullptr;
        if (EncodeProgram(program, &encoded) == PATCH_OK) {
            ByteSinkSet sinks;
            ByteSink serialized;
            EncodedProgram *loaded = nullptr;
            if (SaveEncodedProgram(encoded, &sinks) == PATCH_OK && sinks.Serialize(&serialized)) {
                ByteSourceSet sources;
                if (sources.Init(serialized.Data(), serialized.Size()) &&
                    LoadEncodedProgram(&sources, &loaded) == PATCH_OK) {
                    ByteSink out;
                    AssembleEncodedProgram(loaded, &out);
                }
            }
            FreeEncodedProgram(loaded);
            FreeEncodedProgram(encoded);
        }
    }
    FreeDisassembledProgram(program);
    return 0;
}

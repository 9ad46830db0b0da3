/*
 * Sends a disassembled program through the stages a patch uses and returns the bytes it assembles
 * to. Each call's status is checked before the next stage runs, and the first failure is returned
 * as is.
 */
#include "programroundtrip.h"

#include "disassembledprogram.h"
#include "encodedprogram.h"
#include "streams.h"

#include <memory>

namespace vntest {

namespace {

// Lets unique_ptr release EncodedProgram objects through FreeEncodedProgram, so they are also
// freed on every early return.
struct EncodedDeleter
{
    void operator()(vnpatch::EncodedProgram *p) const { vnpatch::FreeEncodedProgram(p); }
};
using EncodedPtr = std::unique_ptr<vnpatch::EncodedProgram, EncodedDeleter>;

} // namespace

vnpatch::PatchStatus reassembleProgram(vnpatch::DisassembledProgram *program, Bytes *out)
{
    using namespace vnpatch;
    PatchStatus status = TrimProgramLabels(program);
    if (status != PATCH_OK)
        return status;
    EncodedProgram *encodedRaw = nullptr;
    status = EncodeProgram(program, &encodedRaw);
    // Wrapped before the status check, so a program created by a failed encode is still freed.
    EncodedPtr encoded(encodedRaw);
    if (status != PATCH_OK)
        return status;

    ByteSinkSet sinks;
    if ((status = SaveEncodedProgram(encoded.get(), &sinks)) != PATCH_OK)
        return status;
    ByteSink serialized;
    // Serializing the sinks and reading them back through a ByteSourceSet runs the stream format
    // itself. These calls return only bool, so their failures become PATCH_STREAM_ERROR.
    if (!sinks.Serialize(&serialized))
        return PATCH_STREAM_ERROR;
    ByteSourceSet sources;
    if (!sources.Init(serialized.Data(), serialized.Size()))
        return PATCH_STREAM_ERROR;
    EncodedProgram *loadedRaw = nullptr;
    status = LoadEncodedProgram(&sources, &loadedRaw);
    EncodedPtr loaded(loadedRaw);
    if (status != PATCH_OK)
        return status;

    ByteSink assembled;
    if ((status = AssembleEncodedProgram(loaded.get(), &assembled)) != PATCH_OK)
        return status;
    // out is written only on success and is left untouched on any failure.
    out->assign(assembled.Data(), assembled.Data() + assembled.Size());
    return PATCH_OK;
}

} // namespace vntest

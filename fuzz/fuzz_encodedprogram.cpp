// Feeds stream sets from the fuzzer to the encoded program reader and, when
// a set is accepted, to the assembler. An input that is a serialized stream
// set is taken as it is; any other input is cut into streams by its first
// nine bytes (the lengths of streams 0 to 8; the rest goes to stream 9), so
// that mutations which break the set's header still reach the reader.
#include "encodedprogram.h"
#include "patchstatus.h"
#include "streams.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace vnpatch;

namespace {

bool SplitIntoStreams(const uint8_t *data, size_t size, ByteSink *serialized, ByteSourceSet *set)
{
    if (size < 9)
        return false;
    ByteSinkSet sinks;
    size_t at = 9;
    for (uint32_t i = 0; i < 9; ++i) {
        size_t n = data[i];
        if (n > size - at)
            n = size - at;
        if (!sinks.Stream(i).Write(data + at, n))
            return false;
        at += n;
    }
    if (!sinks.Stream(9).Write(data + at, size - at) || !sinks.Serialize(serialized))
        return false;
    return set->Init(serialized->Data(), serialized->Size());
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSourceSet set;
    ByteSink split;
    if (!set.Init(data, size) && !SplitIntoStreams(data, size, &split, &set))
        return 0;

    EncodedProgram *program = nullptr;
    const PatchStatus loaded = LoadEncodedProgram(&set, &program);
    Check((loaded == PATCH_OK) == (program != nullptr));
    if (loaded != PATCH_OK)
        return 0;

    // An accepted program serializes and reads back.
    ByteSinkSet saved;
    Check(SaveEncodedProgram(program, &saved) == PATCH_OK);
    ByteSink serialized;
    Check(saved.Serialize(&serialized));
    ByteSourceSet again;
    Check(again.Init(serialized.Data(), serialized.Size()));
    EncodedProgram *reread = nullptr;
    Check(LoadEncodedProgram(&again, &reread) == PATCH_OK);

    ByteSink first;
    ByteSink second;
    const PatchStatus assembled = AssembleEncodedProgram(program, &first);
    Check(assembled == PATCH_OK || assembled == PATCH_ASSEMBLY_FAILED);
    // The two copies assemble alike.
    Check(AssembleEncodedProgram(reread, &second) == assembled);
    if (assembled == PATCH_OK)
        Check(first.Size() == second.Size() && (first.Size() == 0 || std::memcmp(first.Data(), second.Data(), first.Size()) == 0));

    FreeEncodedProgram(reread);
    FreeEncodedProgram(program);
    return 0;
}

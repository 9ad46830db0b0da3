// The road a disassembled program takes through a patch: trimmed, encoded,
// serialized as a stream set, read back and assembled into bytes.
#pragma once

#include "patchstatus.h"
#include "tempdir.h"

namespace vnpatch {
class DisassembledProgram;
}

namespace vntest {

// Trims the program's labels, encodes it, saves and serializes the streams,
// reads them back and assembles the loaded program. Returns the first
// status that is not PATCH_OK (PATCH_STREAM_ERROR when the stream set does
// not serialize or read back); on success *out holds the assembled bytes.
vnpatch::PatchStatus reassembleProgram(vnpatch::DisassembledProgram *program, Bytes *out);

} // namespace vntest

// Restores arbitrary bytes as an LZMA file container. The reader works on
// paths, so each input goes through a file in a private directory, and a
// restored file is removed again. The first input byte is a mode:
//   even: the rest is the container as it is;
//   odd:  the rest is the body of a directive-2 container before
//         compression; the harness wraps it in stored LZMA2 chunks, so
//         mutations reach the program and diff steps instead of dying in
//         the decoder.
//
// The block reader reserves the unpacked size that the block declares
// before it decodes; with the sanitizer every such reservation costs a
// pass over its shadow memory, and inputs that declare hundreds of
// megabytes slow the run to a crawl. They are skipped: the reservation is
// the block reader's, tested with it.
#include "log.h"
#include "lzmafile.h"
#include "storedlzma2block.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string PrivateDirectory()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_lzmafile_XXXXXX";
    if (!mkdtemp(&pattern[0]))
        std::abort();
    return pattern;
}

constexpr uint32_t kLargestDeclaredSize = 1u << 20;

// Whether the container's LZMA2 block (after three header varints and the
// property byte) declares more than kLargestDeclaredSize bytes.
bool DeclaresLargeBlock(const uint8_t *data, size_t size)
{
    const uint8_t *cursor = data;
    const uint8_t *end = data + size;
    uint32_t value;
    for (int i = 0; i < 3 && cursor; ++i)
        cursor = vnpatch::DecodeVarUInt32(cursor, end, &value);
    if (!cursor || cursor == end)
        return false;
    cursor = vnpatch::DecodeVarUInt32(cursor + 1, end, &value);
    return cursor && value > kLargestDeclaredSize;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nestlog::setLogLevel(0);
    if (size < 1)
        return 0;
    const bool packBody = data[0] & 1;
    ++data;
    --size;
    vnpatch::ByteSink packed;
    if (packBody) {
        // Any checksum: the final check fails after every other step ran.
        if (!vnpatch::WriteLzmaFileHeader(&packed, 0) || !packed.WriteVarUInt32(vnpatch::kLzmaFilePreprocessed) ||
            !fuzzsupport::AppendStoredLzma2Block(data, size, &packed))
            return 0;
        data = packed.Data();
        size = packed.Size();
    } else if (DeclaresLargeBlock(data, size)) {
        return 0;
    }
    static const std::string directory = PrivateDirectory();
    static const std::string input = directory + "/in";
    static const std::string output = directory + "/out";

    FILE *file = std::fopen(input.c_str(), "wb");
    if (!file)
        std::abort();
    if (size && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);
    if (!vnpatch::DecompressLzmaFile(input, output) && access(output.c_str(), F_OK) == 0)
        std::abort(); // a failed restore must leave nothing behind
    unlink(output.c_str());
    return 0;
}

// The container writer. Nothing in the updater calls it; it defines how
// directive-2 containers are made.
#include "lzmafile.h"

#include "binarydiff.h"
#include "checksum.h"
#include "disassembledprogram.h"
#include "encodedprogram.h"
#include "executabledetection.h"
#include "lzmaio.h"
#include "mappedfile.h"
#include "patchlog.h"
#include "streams.h"

namespace vnpatch {

namespace {

// Compared with the file's first four bytes read big-endian.
constexpr uint32_t kUniversalMagic = 0xCAFEBABE;
constexpr size_t kUniversalMinimumSize = 4096;
// Eight entries of 20 bytes after the 8-byte header end at byte 168, well inside
// kUniversalMinimumSize.
constexpr uint32_t kUniversalMaxSlices = 8;
constexpr size_t kUniversalEntriesOffset = 8;
// Within an entry, the slice's offset is at byte 8 and its size at byte 12.
constexpr size_t kUniversalEntrySize = 20;

uint32_t LoadBigEndian32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// The accepted slices of a Mach-O universal file. An empty list when the
// file is no universal file, when its slice table is unusable (a slice
// beyond the file, overlapping slices) or when no slice holds an executable
// of a known kind.
std::vector<DetectedElement> FindUniversalSlices(const uint8_t *data, size_t length)
{
    std::vector<DetectedElement> slices;
    // The header and all eight possible entries lie within the first 4096
    // bytes, which the size check guarantees.
    if (length < kUniversalMinimumSize || LoadBigEndian32(data) != kUniversalMagic)
        return slices;
    const uint32_t count = LoadBigEndian32(data + 4);
    if (count < 1 || count > kUniversalMaxSlices)
        return slices;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *entry = data + kUniversalEntriesOffset + i * kUniversalEntrySize;
        const uint64_t offset = LoadBigEndian32(entry + 8);
        const uint64_t size = LoadBigEndian32(entry + 12);
        // Offset and size are widened to 64 bits so their sum cannot wrap. For example 0xFFFFF000
        // + 0x2000 is caught by the 32-bit bound instead of wrapping to 0x1000.
        const uint64_t end = offset + size;
        if (end > length || end > 0xFFFFFFFFu)
            return {};
        for (const DetectedElement &accepted : slices) {
            // A half-open overlap test against the accepted slices only; slices skipped as
            // non-executable are not compared. [4096, 8192) and an offset of 8192 do not overlap.
            if (offset < uint64_t{accepted.offset} + accepted.length && accepted.offset < end)
                return {};
        }
        ExecutableKind kind = UNKNOWN;
        uint32_t executableLength = 0;
        // A slice that is not an executable of a known kind is left out without rejecting the
        // table.
        if (IdentifyExecutable(data + offset, static_cast<size_t>(size), &kind, &executableLength) != PATCH_OK)
            continue;
        // An executable that claims to extend past its slice makes the whole table unusable.
        if (executableLength > size)
            return {};
        // The element covers the whole slice, not only the executable's reported length.
        slices.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(size), kind});
    }
    return slices;
}

} // namespace

// Universal slices come first. Failing those, the whole file is identified and its element covers
// executableLength bytes from 0, leaving any trailing bytes to the diff. Any other status is
// passed on.
PatchStatus FindFileElements(const uint8_t *data, size_t length, std::vector<DetectedElement> *elements)
{
    elements->clear();
    *elements = FindUniversalSlices(data, length);
    if (!elements->empty())
        return PATCH_OK;
    ExecutableKind kind = UNKNOWN;
    uint32_t executableLength = 0;
    const PatchStatus status = IdentifyExecutable(data, length, &kind, &executableLength);
    if (status == PATCH_OK)
        elements->push_back({0, executableLength, kind});
    return status;
}

// For each element, in order: disassemble, trim labels, encode, serialize its streams into stream
// i and append its assembly to one buffer. The last stream is then the raw diff from that buffer
// to the whole file, and the set is serialized and LZMA2-compressed after the header.
bool CompressFilePreprocessed(const uint8_t *data, size_t length, const std::vector<DetectedElement> &elements,
                              uint32_t checksum, ByteSink *sink)
{
    if (!WriteLzmaFileHeader(sink, checksum))
        return false;
    if (!sink->WriteVarUInt32(kLzmaFilePreprocessed)) {
        VN_LOG_ERROR << "could not write preprocess directive";
        return false;
    }
    // The set has ten streams: up to nine programs and the diff. A set
    // without programs would be refused by the reader.
    if (elements.empty() || elements.size() + 1 > kMaxStreams) {
        VN_LOG_ERROR << "could not combine streams";
        return false;
    }

    ByteSinkSet disAndDiff;
    disAndDiff.SetCount(static_cast<uint32_t>(elements.size() + 1));
    // All programs are assembled into one sink in stream order, as RestorePreprocessed does, so
    // both sides diff against the same bytes.
    ByteSink assembled;
    for (size_t i = 0; i < elements.size(); ++i) {
        const DetectedElement &element = elements[i];
        DisassembledProgram *program = nullptr;
        // Checked in 64 bits so that offset + length cannot wrap past the data.
        if (uint64_t{element.offset} + element.length > length ||
            DisassembleExecutable(data + element.offset, element.length, &program) != PATCH_OK) {
            VN_LOG_WARNING << "could not parse file";
            return false;
        }
        if (TrimProgramLabels(program) != PATCH_OK) {
            FreeDisassembledProgram(program);
            VN_LOG_ERROR << "could not trim labels";
            return false;
        }
        EncodedProgram *encoded = nullptr;
        const PatchStatus encodeStatus = EncodeProgram(program, &encoded);
        FreeDisassembledProgram(program);
        if (encodeStatus != PATCH_OK) {
            VN_LOG_ERROR << "could not encode program";
            return false;
        }
        ByteSinkSet programStreams;
        if (SaveEncodedProgram(encoded, &programStreams) != PATCH_OK) {
            FreeEncodedProgram(encoded);
            VN_LOG_ERROR << "could not write encode program";
            return false;
        }
        if (!programStreams.Serialize(&disAndDiff.Stream(static_cast<uint32_t>(i)))) {
            FreeEncodedProgram(encoded);
            VN_LOG_ERROR << "could not combine streams";
            return false;
        }
        // The diff starts from what the reader will assemble, not from the
        // executable's own bytes.
        const PatchStatus assembleStatus = AssembleEncodedProgram(encoded, &assembled);
        FreeEncodedProgram(encoded);
        if (assembleStatus != PATCH_OK) {
            VN_LOG_ERROR << "could not assemble program";
            return false;
        }
    }

    ByteSource oldData;
    oldData.InitFromSink(assembled);
    ByteSource newData(data, length);
    if (!CreateBinaryDiff(&oldData, &newData, &disAndDiff.Stream(static_cast<uint32_t>(elements.size())), false,
                          kDiffMethodRaw)) {
        VN_LOG_ERROR << "could not generate diff";
        return false;
    }
    // The assembled bytes are needed only until the diff exists.
    assembled.Release();

    ByteSink body;
    if (!disAndDiff.Serialize(&body)) {
        VN_LOG_ERROR << "could not combine dis and dif";
        return false;
    }
    if (!CompressBufferLzma2(body.Data(), body.Size(), sink)) {
        VN_LOG_ERROR << "could not compress file";
        return false;
    }
    return true;
}

bool CompressLzmaFile(const std::string &sourcePath, const std::string &destinationPath, bool preprocess)
{
    MappedFile source;
    if (!source.Open(sourcePath)) {
        VN_LOG_ERROR << "could not open file";
        return false;
    }
    const uint8_t *data = source.Data();
    const size_t length = source.Length();
    const uint32_t checksum = ComputeChecksum(data, length);

    ByteSink output;
    bool compressed = false;
    std::vector<DetectedElement> elements;
    // Without preprocess, detection is skipped and the file is treated as holding no executable.
    const PatchStatus detection = preprocess ? FindFileElements(data, length, &elements) : PATCH_NOT_EXECUTABLE;
    if (detection == PATCH_OK) {
        for (const DetectedElement &element : elements)
            VN_LOG_DEBUG << "detected " << ExecutableKindName(element.kind);
        compressed = CompressFilePreprocessed(data, length, elements, checksum, &output);
        if (!compressed) {
            VN_LOG_WARNING << "falling back to default compression";
            // Drops whatever the failed preprocessed attempt had written, so the plain container
            // starts from an empty sink.
            output = ByteSink();
            compressed = CompressFilePlain(data, length, checksum, &output);
        }
    } else if (detection == PATCH_NOT_EXECUTABLE) {
        compressed = CompressFilePlain(data, length, checksum, &output);
    } else {
        // Detection errors other than PATCH_NOT_EXECUTABLE stop compression instead of falling
        // back.
        VN_LOG_ERROR << "error detecting file type " << detection;
        return false;
    }
    if (!compressed)
        return false;

    // Anything short of the full size counts as a failure, including -1 from WriteWholeFile.
    if (WriteWholeFile(destinationPath, output.Data(), output.Size()) != static_cast<int64_t>(output.Size())) {
        VN_LOG_ERROR << "could not write output file";
        return false;
    }
    return true;
}

} // namespace vnpatch

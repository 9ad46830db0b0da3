#include "lzmafile.h"

#include "binarydiff.h"
#include "checksum.h"
#include "encodedprogram.h"
#include "lzmaio.h"
#include "mappedfile.h"
#include "patchlog.h"
#include "streams.h"

namespace vnpatch {

namespace {

// Turns the `dis_and_diff` set of a directive-2 body back into the file:
// every program is assembled in stream order, and the last stream is the
// diff from those bytes to the file. The body is ours: each part of it
// gives its pages back once it is used.
bool RestorePreprocessed(const ByteSink &body, ByteSink *output)
{
    ByteSourceSet disAndDiff;
    if (!disAndDiff.Init(body.Data(), body.Size())) {
        VN_LOG_ERROR << "could not init dif_and_dis set";
        return false;
    }
    if (disAndDiff.Count() < 2) {
        VN_LOG_ERROR << "dis_and_diff too small";
        return false;
    }
    ByteSink assembled;
    assembled.SetLimit(output->Limit());
    const uint32_t programs = disAndDiff.Count() - 1;
    for (uint32_t i = 0; i < programs; ++i) {
        ByteSourceSet programSource;
        if (!programSource.InitFromSource(disAndDiff.Stream(i))) {
            VN_LOG_ERROR << "could not init program_source set";
            return false;
        }
        EncodedProgram *program = nullptr;
        if (LoadEncodedProgram(&programSource, &program) != PATCH_OK) {
            VN_LOG_ERROR << "could not read encoded program";
            return false;
        }
        const PatchStatus status = AssembleEncodedProgram(program, &assembled);
        FreeEncodedProgram(program);
        if (status != PATCH_OK) {
            VN_LOG_ERROR << "could not assemble program";
            return false;
        }
    }
    const ByteSource &lastProgram = disAndDiff.Stream(programs - 1);
    ReleasePages(body.Data(), static_cast<size_t>(lastProgram.End() - body.Data()));
    OldDataParts oldData;
    oldData.first = assembled.Data();
    oldData.firstLength = assembled.Size();
    if (!ApplyBinaryDiffParts(oldData, &disAndDiff.Stream(programs), output, false, true)) {
        VN_LOG_ERROR << "could not apply diff";
        return false;
    }
    return true;
}

} // namespace

bool DecompressLzmaFile(const std::string &sourcePath, const std::string &destinationPath, uint32_t sizeLimit)
{
    MappedFile container;
    if (!container.Open(sourcePath)) {
        VN_LOG_ERROR << "could not open lzma file";
        return false;
    }
    ByteSource source(container.Data(), container.Length());
    // Once the body is decoded the container's pages can go; the view reads
    // the file again should anything look.
    auto releaseContainer = [&] { ReleasePages(container.Data(), container.Length()); };
    uint32_t magic, checksum, directive;
    if (!source.ReadVarUInt32(&magic) || !source.ReadVarUInt32(&checksum) || !source.ReadVarUInt32(&directive)) {
        VN_LOG_ERROR << "could not read lzma header";
        return false;
    }
    if (magic != kLzmaFileMagic) {
        VN_LOG_ERROR << "not lzma file";
        return false;
    }

    ByteSink output;
    output.SetLimit(sizeLimit);
    if (directive == kLzmaFileStored) {
        if (!source.ReadLzma2Block(&output)) {
            VN_LOG_ERROR << "could not decompress file";
            return false;
        }
        releaseContainer();
    } else if (directive == kLzmaFilePreprocessed) {
        ByteSink body;
        body.SetLimit(sizeLimit);
        if (!source.ReadLzma2Block(&body)) {
            VN_LOG_ERROR << "could not decompress file";
            return false;
        }
        releaseContainer();
        if (!RestorePreprocessed(body, &output))
            return false;
    } else {
        VN_LOG_ERROR << "Unknown preprocessing dirrective";
        return false;
    }

    if (ComputeChecksum(output.Data(), output.Size()) != checksum) {
        VN_LOG_ERROR << "crc mismatch";
        return false;
    }
    // WriteWholeFile takes back a file it could not complete and reports -1
    // when it could not create one, so an empty file counts only if it
    // exists.
    if (WriteWholeFile(destinationPath, output.Data(), output.Size()) != static_cast<int64_t>(output.Size())) {
        VN_LOG_ERROR << "could not write output file";
        return false;
    }
    return true;
}

bool WriteLzmaFileHeader(ByteSink *sink, uint32_t checksum)
{
    if (!sink->WriteVarUInt32(kLzmaFileMagic)) {
        VN_LOG_ERROR << "could not write magic";
        return false;
    }
    if (!sink->WriteVarUInt32(checksum)) {
        VN_LOG_ERROR << "could not write crc";
        return false;
    }
    return true;
}

bool CompressFilePlain(const uint8_t *data, size_t length, uint32_t checksum, ByteSink *sink)
{
    if (!WriteLzmaFileHeader(sink, checksum))
        return false;
    if (!sink->WriteVarUInt32(kLzmaFileStored)) {
        VN_LOG_ERROR << "could not write preprocess directive";
        return false;
    }
    if (!CompressBufferLzma2(data, length, sink)) {
        VN_LOG_ERROR << "could not compress file";
        return false;
    }
    return true;
}

} // namespace vnpatch

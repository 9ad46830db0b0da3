#include "ensemblepatch.h"

#include "ensemblepatchapplier.h"
#include "mappedfile.h"
#include "streams.h"

namespace vnpatch {

PatchStatus ApplyEnsemblePatchStreams(const ByteSource &oldData, ByteSource *patch, ByteSink *out)
{
    EnsemblePatchApplier applier;
    PatchStatus status = applier.ReadPatchHeader(patch);
    if (status != PATCH_OK)
        return status;
    applier.SetOldRegion(oldData.Current(), oldData.Remaining());
    status = applier.CheckOldFileCrc();
    if (status != PATCH_OK)
        return status;

    ByteSink body;
    if (!patch->ReadLzma2Block(&body))
        return PATCH_STREAM_ERROR;
    ByteSourceSet streams;
    if (!streams.Init(body.Data(), body.Size()) || streams.Count() < 4)
        return PATCH_STREAM_ERROR;

    status = applier.ReadElementPatchers(&streams.Stream(0));
    if (status != PATCH_OK)
        return status;

    ByteSinkSet predicted;
    status = applier.PredictElementParameters(&predicted);
    if (status != PATCH_OK)
        return status;
    ByteSourceSet correctedParameters;
    status = applier.CorrectElementParameters(&predicted, &streams.Stream(1), &correctedParameters);
    if (status != PATCH_OK)
        return status;

    ByteSinkSet transformed;
    status = applier.TransformElements(&correctedParameters, &transformed);
    if (status != PATCH_OK)
        return status;
    ByteSourceSet correctedElements;
    status = applier.CorrectTransformedElements(&transformed, &streams.Stream(2), &correctedElements);
    if (status != PATCH_OK)
        return status;

    ByteSink base;
    status = applier.ReassembleOutput(&correctedElements, &base);
    if (status != PATCH_OK)
        return status;
    ByteSource baseSource;
    baseSource.InitFromSink(base);
    return applier.ApplyFinalDiff(baseSource, &streams.Stream(3), out);
}

PatchStatus ApplyEnsemblePatchFiles(const std::string &oldPath, const std::string &patchPath,
                                    const std::string &newPath)
{
    MappedFile patchFile;
    if (!patchFile.Open(patchPath))
        return PATCH_OPEN_ERROR;

    // A patch that is no patch is refused before the old file is touched.
    {
        EnsemblePatchApplier headerCheck;
        ByteSource header(patchFile.Data(), patchFile.Length());
        const PatchStatus status = headerCheck.ReadPatchHeader(&header);
        if (status != PATCH_OK)
            return status;
    }

    MappedFile oldFile;
    if (!oldFile.Open(oldPath))
        return PATCH_IO_ERROR;

    ByteSink newData;
    ByteSource oldData(oldFile.Data(), oldFile.Length());
    ByteSource patch(patchFile.Data(), patchFile.Length());
    const PatchStatus status = ApplyEnsemblePatchStreams(oldData, &patch, &newData);
    if (status != PATCH_OK)
        return status;

    // WriteWholeFile removes a file it could not complete, and reports -1
    // when it could not even create one: an empty new file counts as
    // written only when it exists.
    if (WriteWholeFile(newPath, newData.Data(), newData.Size()) != static_cast<int64_t>(newData.Size()))
        return PATCH_IO_ERROR;
    return PATCH_OK;
}

} // namespace vnpatch

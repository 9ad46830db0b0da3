#include "ensemblepatch.h"

#include "ensemblepatchapplier.h"
#include "mappedfile.h"
#include "speculativetransform.h"
#include "streams.h"

#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vnpatch {

namespace {

// Memory that a step freed in many small pieces goes back to the system
// before the next step allocates its large buffers.
void ReturnFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// With `patchIsFileView` the patch's pages are given back once its body is
// decoded: the view reads the file again if anything looks.
PatchStatus ApplyPatch(const ByteSource &oldData, ByteSource *patch, ByteSink *out, bool patchIsFileView)
{
    EnsemblePatchApplier applier;
    PatchStatus status = applier.ReadPatchHeader(patch);
    if (status != PATCH_OK)
        return status;
    applier.SetOldRegion(oldData.Current(), oldData.Remaining());
    status = applier.CheckOldFileCrc();
    if (status != PATCH_OK)
        return status;
    // The old file's transform needs only the old file: it runs while the
    // body decodes.
    SpeculativeTransform speculative;
    speculative.Start(oldData.Current(), oldData.Remaining());
    applier.SetSpeculativeTransform(&speculative);

    ByteSink body;
    if (!patch->ReadLzma2Block(&body))
        return PATCH_STREAM_ERROR;
    if (patchIsFileView)
        ReleasePages(patch->Start(), static_cast<size_t>(patch->End() - patch->Start()));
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
    ReturnFreedMemory();
    ByteSourceSet correctedElements;
    status = applier.CorrectTransformedElements(&transformed, &streams.Stream(2), &correctedElements);
    if (status != PATCH_OK)
        return status;
    // The body is ours and stream 2 is used up: its pages can go.
    const ByteSource &elementDiff = streams.Stream(2);
    ReleasePages(elementDiff.Start(), static_cast<size_t>(elementDiff.End() - elementDiff.Start()));

    ByteSink base;
    status = applier.ReassembleOutput(&correctedElements, &base);
    if (status != PATCH_OK)
        return status;
    // Stream 3 lies in the body as well.
    return applier.ApplyFinalDiff(base, &streams.Stream(3), out, true);
}

} // namespace

PatchStatus ApplyEnsemblePatchStreams(const ByteSource &oldData, ByteSource *patch, ByteSink *out)
{
    return ApplyPatch(oldData, patch, out, false);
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
    const PatchStatus status = ApplyPatch(oldData, &patch, &newData, true);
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

/*
 * Builds ensemble patches by reproducing the steps that an applier takes. findElementPairs pairs
 * the executables detected in both files. makeEnsemblePatchParts encodes each old and new element
 * region into a stream set, diffs the two sets, and rebuilds the base that the applier assembles:
 * the old file followed by each new element assembled from its encoded program. It then diffs that
 * base against the new file. assembleEnsemblePatch writes the header varints and an
 * LZMA2-compressed body, so callers can alter the parts between the two steps. Failures surface
 * either as false or an empty patch, or as std::runtime_error from serializing, diffing or
 * compressing.
 */
#include "patchgen.h"

#include "binarydiff.h"
#include "checksum.h"
#include "encodedprogram.h"
#include "ensemblepatch.h"
#include "executabledetection.h"
#include "lzmafile.h"
#include "lzmaio.h"
#include "streams.h"
#include "transformationpatcher.h"

#include <stdexcept>

using namespace vnpatch;

namespace vnpatchgen {

namespace {

Bytes bytesOfSink(const ByteSink &sink)
{
    // Copies the sink's bytes into a new vector.
    return Bytes(sink.Data(), sink.Data() + sink.Size());
}

// The encoded program of one element in its nine-stream layout, appended
// to `set` as a nested set: what the applier's element patcher produces.
bool appendEncodedElement(const uint8_t *start, uint32_t length, ByteSinkSet *set)
{
    ByteSinkSet streams;
    // Each element gets a fresh stream set, which is appended as a nested set only when the
    // transform returns PATCH_OK.
    return PatcherX86_32::TransformRegion(start, length, &streams) == PATCH_OK && set->AppendSet(&streams);
}

Bytes serializeSinkSet(ByteSinkSet *set)
{
    ByteSink out;
    // Throws instead of returning false, so callers such as makeDiff users see one error path.
    if (!set->Serialize(&out))
        throw std::runtime_error("cannot serialize a stream set");
    return bytesOfSink(out);
}

} // namespace

Bytes serializeStreamSet(const std::vector<Bytes> &streams)
{
    ByteSinkSet set;
    // The stream count is fixed first, then stream i receives streams[i], so the order of the
    // vector is the order in the set.
    set.SetCount(static_cast<uint32_t>(streams.size()));
    for (size_t i = 0; i < streams.size(); ++i)
        set.Stream(static_cast<uint32_t>(i)).Write(streams[i].data(), streams[i].size());
    return serializeSinkSet(&set);
}

Bytes emptyParameterSets(size_t elementCount)
{
    ByteSinkSet predicted;
    // Adds one empty nested set per element. With zero elements, the result is a set with no
    // nested sets.
    for (size_t i = 0; i < elementCount; ++i) {
        ByteSinkSet none;
        predicted.AppendSet(&none);
    }
    return serializeSinkSet(&predicted);
}

Bytes makeDiff(const Bytes &from, const Bytes &to)
{
    ByteSource oldData(from.data(), from.size());
    ByteSource newData(to.data(), to.size());
    ByteSink out;
    // Throws on failure instead of returning an empty diff.
    if (!CreateBinaryDiff(&oldData, &newData, &out, false, kDiffMethodRaw))
        throw std::runtime_error("cannot diff");
    return bytesOfSink(out);
}

std::vector<ElementPair> findElementPairs(const Bytes &oldFile, const Bytes &newFile)
{
    std::vector<DetectedElement> oldElements, newElements;
    FindFileElements(oldFile.data(), oldFile.size(), &oldElements);
    FindFileElements(newFile.data(), newFile.size(), &newElements);
    std::vector<ElementPair> pairs;
    // `next` keeps the pairing greedy and in order: each old element takes the first unused new
    // element of its kind after the last match. Example: old kinds A, B and new kinds B, A. A
    // pairs with new index 1, next becomes 2, so B finds nothing and only one pair results.
    size_t next = 0;
    for (const DetectedElement &o : oldElements) {
        for (size_t k = next; k < newElements.size(); ++k) {
            if (newElements[k].kind == o.kind) {
                pairs.push_back({o.kind, o.offset, o.length, newElements[k].offset, newElements[k].length});
                next = k + 1;
                break;
            }
        }
    }
    return pairs;
}

bool makeEnsemblePatchParts(const Bytes &oldFile, const Bytes &newFile, const std::vector<ElementPair> &elements,
                            EnsemblePatchParts *parts)
{
    ByteSink transformation;
    // The element stream holds the count, then every kind, then each old offset and length. New
    // offsets are not written into this stream.
    transformation.WriteSizeVarUInt32(elements.size());
    for (const ElementPair &e : elements)
        transformation.WriteVarUInt32(static_cast<uint32_t>(e.kind));
    for (const ElementPair &e : elements) {
        transformation.WriteVarUInt32(e.oldOffset);
        transformation.WriteVarUInt32(e.oldLength);
    }

    // Nothing is predicted and nothing corrected.
    const Bytes parameters = emptyParameterSets(elements.size());

    ByteSinkSet oldPrograms, newPrograms;
    for (const ElementPair &e : elements) {
        // The sum is taken in 64 bits so that an offset near 2^32 plus its length cannot wrap
        // around and pass the bounds check.
        if (uint64_t{e.oldOffset} + e.oldLength > oldFile.size() ||
            uint64_t{e.newOffset} + e.newLength > newFile.size())
            return false;
        if (!appendEncodedElement(oldFile.data() + e.oldOffset, e.oldLength, &oldPrograms) ||
            !appendEncodedElement(newFile.data() + e.newOffset, e.newLength, &newPrograms))
            return false;
    }
    // The old programs are serialized as the transformed set and the new programs as the corrected
    // set; stream three diffs one into the other.
    const Bytes transformed = serializeSinkSet(&oldPrograms);
    const Bytes corrected = serializeSinkSet(&newPrograms);

    // The ensemble base as the applier builds it: the old file, then each
    // new element loaded from the corrected set and assembled.
    ByteSink base;
    base.Write(oldFile.data(), oldFile.size());
    ByteSourceSet correctedSet;
    // The serialized corrected set is parsed again, so the programs are loaded from the same bytes
    // that the applier reconstructs.
    if (!correctedSet.Init(corrected.data(), corrected.size()))
        return false;
    for (size_t i = 0; i < elements.size(); ++i) {
        ByteSourceSet element;
        EncodedProgram *program = nullptr;
        if (!correctedSet.TakeSet(&element) || LoadEncodedProgram(&element, &program) != PATCH_OK)
            return false;
        // Each assembled program is appended to the base after the old file's bytes. The program
        // is freed before its status is checked, so a failure does not leak it.
        const PatchStatus status = AssembleEncodedProgram(program, &base);
        FreeEncodedProgram(program);
        if (status != PATCH_OK)
            return false;
    }
    const Bytes baseBytes = bytesOfSink(base);

    parts->magic = kEnsemblePatchMagic;
    parts->version = kEnsemblePatchVersion;
    parts->sourceChecksum = ComputeChecksum(oldFile.data(), oldFile.size());
    parts->targetChecksum = ComputeChecksum(newFile.data(), newFile.size());
    // The prediction is the base's size, not the new file's size.
    parts->outputSizePrediction = static_cast<uint32_t>(baseBytes.size());
    // The streams, in order: elements, parameter diff, program diff, and the diff from the base to
    // the new file.
    parts->streams = {bytesOfSink(transformation), makeDiff(parameters, parameters), makeDiff(transformed, corrected),
                      makeDiff(baseBytes, newFile)};
    return true;
}

Bytes assembleEnsemblePatch(const EnsemblePatchParts &parts)
{
    ByteSink patch;
    // The five header fields are plain varints. The compressed body is appended to the same sink
    // after them.
    patch.WriteVarUInt32(parts.magic);
    patch.WriteVarUInt32(parts.version);
    patch.WriteVarUInt32(parts.sourceChecksum);
    patch.WriteVarUInt32(parts.targetChecksum);
    patch.WriteVarUInt32(parts.outputSizePrediction);
    const Bytes body = serializeStreamSet(parts.streams);
    if (!CompressBufferLzma2(body.data(), body.size(), &patch))
        throw std::runtime_error("cannot compress the patch body");
    return bytesOfSink(patch);
}

Bytes makeEnsemblePatch(const Bytes &oldFile, const Bytes &newFile, const std::vector<ElementPair> &elements)
{
    EnsemblePatchParts parts;
    // Returns an empty patch when the parts cannot be built; exceptions from the helpers still
    // propagate.
    if (!makeEnsemblePatchParts(oldFile, newFile, elements, &parts))
        return {};
    return assembleEnsemblePatch(parts);
}

} // namespace vnpatchgen

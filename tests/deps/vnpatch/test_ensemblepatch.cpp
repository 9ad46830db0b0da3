#include "ensemblepatch.h"
#include "ensemblepatchapplier.h"
#include "patchgenerator.h"
#include "patchstatus.h"
#include "streams.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace vnpatch;
using vntest::Bytes;
using vntest::EnsemblePatchParts;

namespace {

Bytes varint(uint32_t value)
{
    ByteSink sink;
    sink.WriteVarUInt32(value);
    return Bytes(sink.Data(), sink.Data() + sink.Size());
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Old and new data that share most of their bytes, as versions do.
Bytes plainOld()
{
    return vntest::randomBytes(5000, 1, 16);
}

Bytes plainNew()
{
    Bytes b = plainOld();
    b.erase(b.begin() + 100, b.begin() + 300);
    for (size_t i = 1000; i < 1100; ++i)
        b[i] ^= 0x5A;
    const Bytes extra = vntest::randomBytes(700, 2);
    b.insert(b.begin() + 2500, extra.begin(), extra.end());
    return b;
}

EnsemblePatchParts plainParts()
{
    EnsemblePatchParts parts;
    EXPECT_TRUE(vntest::makeEnsemblePatchParts(plainOld(), plainNew(), {}, &parts));
    return parts;
}

// A patch whose stream 0 names the given elements of the old plain data,
// with streams 1 and 2 that produce the given sets whatever they are
// applied to.
EnsemblePatchParts withElementStream(const Bytes &transformation, size_t elementCount,
                                     const Bytes &correctedElements = {})
{
    EnsemblePatchParts parts = plainParts();
    parts.streams[0] = transformation;
    parts.streams[1] = vntest::makeDiff({}, vntest::emptyParameterSets(elementCount));
    if (!correctedElements.empty())
        parts.streams[2] = vntest::makeDiff({}, correctedElements);
    return parts;
}

// A stream set holding one nested set of one stream with the given bytes.
Bytes setWithOneNestedSet(const Bytes &nestedStream)
{
    // The nested set's header and its stream 0 both go to stream 0.
    return vntest::serializeStreamSet({concat({varint(1), varint(uint32_t(nestedStream.size())), nestedStream})});
}

struct StatusCase {
    const char *name;
    std::function<Bytes()> patch;
    std::function<Bytes()> oldFile;
    PatchStatus status;
};

void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.name;
}

class EnsemblePatchStatus : public ::testing::TestWithParam<StatusCase> {};

// Every failure is reported by its status, and no new file appears.
TEST_P(EnsemblePatchStatus, ReportsStatusAndWritesNothingOnFailure)
{
    const StatusCase &c = GetParam();
    vntest::TempDir dir;
    ASSERT_TRUE(vntest::writeFile(dir.file("old"), c.oldFile ? c.oldFile() : plainOld()));
    if (c.patch)
        ASSERT_TRUE(vntest::writeFile(dir.file("patch"), c.patch()));

    EXPECT_EQ(ApplyEnsemblePatchFiles(dir.file("old"), dir.file("patch"), dir.file("new")), c.status);
    if (c.status == PATCH_OK)
        EXPECT_EQ(vntest::readFile(dir.file("new")), plainNew());
    else
        EXPECT_FALSE(vntest::fileExists(dir.file("new")));
}

Bytes assembled(EnsemblePatchParts parts)
{
    return vntest::assembleEnsemblePatch(parts);
}

template <typename Edit>
std::function<Bytes()> edited(Edit edit)
{
    return [edit] {
        EnsemblePatchParts parts = plainParts();
        edit(parts);
        return vntest::assembleEnsemblePatch(parts);
    };
}

const Bytes kHeaderPrefix = concat({varint(kEnsemblePatchMagic), varint(kEnsemblePatchVersion)});

const StatusCase kStatusCases[] = {
    {"ValidPatch", [] { return assembled(plainParts()); }, nullptr, PATCH_OK},
    {"EmptyPatchFile", [] { return Bytes(); }, nullptr, PATCH_OPEN_ERROR},
    {"MissingPatchFileIsAnOpenError", nullptr, nullptr, PATCH_OPEN_ERROR},
    {"BadMagic", edited([](EnsemblePatchParts &p) { p.magic = 0x756F44; }), nullptr, PATCH_BAD_MAGIC},
    {"MagicCutShort", [] { return Bytes{0xC3, 0xDE}; }, nullptr, PATCH_BAD_MAGIC},
    {"BadVersion", edited([](EnsemblePatchParts &p) { p.version = 20110217; }), nullptr, PATCH_BAD_VERSION},
    {"VersionMissing", [] { return varint(kEnsemblePatchMagic); }, nullptr, PATCH_BAD_VERSION},
    // The header is judged before the old file is opened, so even an empty
    // old file does not hide it.
    {"HeaderCutAfterTargetChecksum", [] { return concat({kHeaderPrefix, varint(1), varint(2)}); },
     [] { return Bytes(); }, PATCH_BAD_HEADER},
    {"EmptyOldFile", [] { return assembled(plainParts()); }, [] { return Bytes(); }, PATCH_IO_ERROR},
    {"WrongOldFile", [] { return assembled(plainParts()); }, [] { return vntest::randomBytes(5000, 9, 16); },
     PATCH_CRC_MISMATCH},
    {"BodyNotLzma2",
     [] {
         EnsemblePatchParts p = plainParts();
         Bytes header = concat({kHeaderPrefix, varint(p.sourceChecksum), varint(p.targetChecksum),
                                varint(p.outputSizePrediction)});
         return concat({header, {0xFF, 0x00, 0x01}});
     },
     nullptr, PATCH_STREAM_ERROR},
    {"BodyOfThreeStreams", edited([](EnsemblePatchParts &p) { p.streams.pop_back(); }), nullptr,
     PATCH_STREAM_ERROR},
    {"ElementCountMissing", edited([](EnsemblePatchParts &p) { p.streams[0].clear(); }), nullptr,
     PATCH_BAD_HEADER},
    {"ElementKindZero", [] { return assembled(withElementStream(concat({varint(1), varint(0)}), 1)); }, nullptr,
     PATCH_BAD_HEADER},
    {"ElementKindEight", [] { return assembled(withElementStream(concat({varint(1), varint(8)}), 1)); }, nullptr,
     PATCH_BAD_HEADER},
    {"ElementKindMissing", [] { return assembled(withElementStream(varint(2), 2)); }, nullptr, PATCH_BAD_HEADER},
    {"ElementLengthMissing",
     [] { return assembled(withElementStream(concat({varint(1), varint(2), varint(0)}), 1)); }, nullptr,
     PATCH_ELEMENT_OUT_OF_RANGE},
    {"ElementPassesOldEnd",
     [] { return assembled(withElementStream(concat({varint(1), varint(2), varint(4000), varint(1001)}), 1)); },
     nullptr, PATCH_ELEMENT_OUT_OF_RANGE},
    {"ElementOffsetPastOldEnd",
     [] { return assembled(withElementStream(concat({varint(1), varint(2), varint(5001), varint(0)}), 1)); },
     nullptr, PATCH_ELEMENT_OUT_OF_RANGE},
    {"ExtraByteAfterLastElement",
     [] {
         return assembled(withElementStream(concat({varint(1), varint(2), varint(0), varint(10), varint(0)}), 1));
     },
     nullptr, PATCH_BAD_HEADER},
    {"ExtraByteAfterElementCount", edited([](EnsemblePatchParts &p) { p.streams[0].push_back(0); }), nullptr,
     PATCH_BAD_HEADER},
    {"ElementIsNoExecutable",
     [] { return assembled(withElementStream(concat({varint(1), varint(2), varint(0), varint(5000)}), 1)); },
     nullptr, PATCH_NOT_EXECUTABLE},
    {"ParameterCorrectionIsNoDiff", edited([](EnsemblePatchParts &p) { p.streams[1] = {0x07}; }), nullptr,
     PATCH_FAILED},
    {"CorrectedParametersAreNoSet",
     edited([](EnsemblePatchParts &p) { p.streams[1] = vntest::makeDiff({}, {1, 2, 3}); }), nullptr,
     PATCH_STREAM_ERROR},
    {"CorrectedParametersHoldAnElementTooMany",
     edited([](EnsemblePatchParts &p) { p.streams[1] = vntest::makeDiff({}, vntest::emptyParameterSets(1)); }),
     nullptr, PATCH_STREAM_LEFTOVER},
    {"ElementCorrectionIsNoDiff", edited([](EnsemblePatchParts &p) { p.streams[2] = {0x09}; }), nullptr,
     PATCH_FAILED},
    {"CorrectedElementsHoldAnElementTooMany",
     edited([](EnsemblePatchParts &p) { p.streams[2] = vntest::makeDiff({}, setWithOneNestedSet({1, 2})); }),
     nullptr, PATCH_STREAM_LEFTOVER},
    {"FinalDiffIsNoDiff", edited([](EnsemblePatchParts &p) { p.streams[3] = {0x05}; }), nullptr, PATCH_FAILED},
    {"FinalDiffGivesOtherBytes",
     edited([](EnsemblePatchParts &p) { p.streams[3] = vntest::makeDiff({}, plainOld()); }), nullptr,
     PATCH_CRC_MISMATCH},
    {"WrongTargetChecksum", edited([](EnsemblePatchParts &p) { p.targetChecksum ^= 1; }), nullptr,
     PATCH_CRC_MISMATCH},
    {"PredictionIsOnlyAHint", edited([](EnsemblePatchParts &p) { p.outputSizePrediction = 0; }), nullptr,
     PATCH_OK},
    {"BytesAfterTheBodyAreIgnored",
     [] {
         Bytes patch = assembled(plainParts());
         patch.push_back(0x42);
         return patch;
     },
     nullptr, PATCH_OK},
};

INSTANTIATE_TEST_SUITE_P(Patches, EnsemblePatchStatus, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

TEST(EnsemblePatchStreams, AppendsToTheSinkAndChecksOnlyTheNewBytes)
{
    const Bytes patch = assembled(plainParts());
    const Bytes old = plainOld();
    ByteSource oldData(old.data(), old.size());
    ByteSource patchData(patch.data(), patch.size());
    ByteSink out;
    ASSERT_TRUE(out.Write("keep", 4));

    ASSERT_EQ(ApplyEnsemblePatchStreams(oldData, &patchData, &out), PATCH_OK);
    EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Size()), concat({vntest::bytesOf("keep"), plainNew()}));
}

TEST(EnsemblePatchStreams, OldDataStartsAtTheSourcePosition)
{
    const Bytes old = concat({vntest::bytesOf("skipped"), plainOld()});
    const Bytes patch = assembled(plainParts());
    ByteSource oldData(old.data(), old.size());
    ASSERT_TRUE(oldData.Skip(7));
    ByteSource patchData(patch.data(), patch.size());
    ByteSink out;
    ASSERT_EQ(ApplyEnsemblePatchStreams(oldData, &patchData, &out), PATCH_OK);
    EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Size()), plainNew());
}

TEST(EnsemblePatchFiles, EmptyNewFileIsWrittenOnlyWhereItCanBeCreated)
{
    vntest::TempDir dir;
    ASSERT_TRUE(vntest::writeFile(dir.file("old"), plainOld()));
    ASSERT_TRUE(vntest::writeFile(dir.file("patch"), vntest::makeEnsemblePatch(plainOld(), {})));

    EXPECT_EQ(ApplyEnsemblePatchFiles(dir.file("old"), dir.file("patch"), dir.file("new")), PATCH_OK);
    EXPECT_TRUE(vntest::fileExists(dir.file("new")));
    EXPECT_TRUE(vntest::readFile(dir.file("new")).empty());

    EXPECT_EQ(ApplyEnsemblePatchFiles(dir.file("old"), dir.file("patch"), dir.file("missing/new")), PATCH_IO_ERROR);
    EXPECT_FALSE(vntest::fileExists(dir.file("missing/new")));
}

TEST(EnsemblePatchFiles, ReplacesAnExistingNewFileOnlyOnSuccess)
{
    vntest::TempDir dir;
    ASSERT_TRUE(vntest::writeFile(dir.file("old"), plainOld()));
    ASSERT_TRUE(vntest::writeFile(dir.file("new"), vntest::bytesOf("previous")));
    EnsemblePatchParts broken = plainParts();
    broken.targetChecksum ^= 1;
    ASSERT_TRUE(vntest::writeFile(dir.file("patch"), assembled(broken)));

    EXPECT_EQ(ApplyEnsemblePatchFiles(dir.file("old"), dir.file("patch"), dir.file("new")), PATCH_CRC_MISMATCH);
    EXPECT_EQ(vntest::readFile(dir.file("new")), vntest::bytesOf("previous"));

    ASSERT_TRUE(vntest::writeFile(dir.file("patch"), assembled(plainParts())));
    EXPECT_EQ(ApplyEnsemblePatchFiles(dir.file("old"), dir.file("patch"), dir.file("new")), PATCH_OK);
    EXPECT_EQ(vntest::readFile(dir.file("new")), plainNew());
}

} // namespace

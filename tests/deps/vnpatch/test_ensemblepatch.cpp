/*
 * Tests applying ensemble patches, mostly through ApplyEnsemblePatchFiles. A table of cases pairs
 * a patch builder and an old-file builder with the exact PatchStatus expected, and checks that no
 * new file is left behind on failure. Most patches come from parts made by makeEnsemblePatchParts,
 * from plainOld/plainNew or a PE fixture, with one header field or stream edited before
 * reassembly. Later tests cover appending through ApplyEnsemblePatchStreams, replacing an existing
 * new file, round trips over executable fixtures and two applies running at once. The last tests
 * require SpeculativeTransform to give exactly what PatcherX86_32::TransformRegion gives for the
 * same region in its turn.
 */
#include "encodedprogram.h"
#include "ensemblepatch.h"
#include "logcapture.h"
#include "patchgenerator.h"
#include "patchstatus.h"
#include "speculativetransform.h"
#include "streams.h"
#include "tempdir.h"
#include "testbytes.h"
#include "transformationpatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

using namespace vnpatch;
using vntest::Bytes;
using vntest::fixture;
using vntest::sinkBytes;
using vntest::varint;
using vntest::concat;
using vntest::EnsemblePatchParts;

namespace {

// Old and new data that share most of their bytes, as versions do.
Bytes plainOld()
{
    // Every call must return the same 5000 bytes, because plainNew, the patches and the expected
    // results are each rebuilt from separate calls.
    return vntest::randomBytes(5000, 1, 16);
}

Bytes plainNew()
{
    Bytes b = plainOld();
    // Removes the 200 bytes at offsets 100 to 299, so the later offsets count in the shortened
    // buffer.
    b.erase(b.begin() + 100, b.begin() + 300);
    // Changes 100 bytes in place without moving the bytes around them.
    for (size_t i = 1000; i < 1100; ++i)
        b[i] ^= 0x5A;
    const Bytes extra = vntest::randomBytes(700, 2);
    // 5000 - 200 + 700 gives a new file of 5500 bytes.
    b.insert(b.begin() + 2500, extra.begin(), extra.end());
    return b;
}

EnsemblePatchParts plainParts()
{
    EnsemblePatchParts parts;
    // An empty pair list makes a patch with no elements, so all data is diffed as plain bytes;
    // EXPECT is used because an ASSERT cannot return a value.
    EXPECT_TRUE(vntest::makeEnsemblePatchParts(plainOld(), plainNew(), {}, &parts));
    return parts;
}

// A patch of the plain data whose stream 0 is replaced, with a stream 1
// that yields the empty parameters of that many elements whatever it is
// applied to.
EnsemblePatchParts withElementStream(const Bytes &transformation, size_t elementCount)
{
    EnsemblePatchParts parts = plainParts();
    // Stream 0 is the element table: a count, then for each element its kind, offset and length,
    // as peParts and the cases below build it.
    parts.streams[0] = transformation;
    // The corrections are diffs against an empty base, so the result does not depend on what the
    // patcher applies them to.
    parts.streams[1] = vntest::makeDiff({}, vntest::emptyParameterSets(elementCount));
    return parts;
}

// A stream set holding one nested set of one stream with the given bytes.
Bytes setWithOneNestedSet(const Bytes &nestedStream)
{
    // The nested set's header and its stream 0 both go to stream 0.
    return vntest::serializeStreamSet({concat({varint(1), varint(uint32_t(nestedStream.size())), nestedStream})});
}

// A null patch builder writes no patch file, and a null old-file builder means plainOld.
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
    // The old file is written before the patch, so a missing patch file still finds a valid old
    // file.
    ASSERT_TRUE(vntest::writeFile(dir.file("old"), c.oldFile ? c.oldFile() : plainOld()));
    if (c.patch) {
        ASSERT_TRUE(vntest::writeFile(dir.file("patch"), c.patch()));
    }

    EXPECT_EQ(ApplyEnsemblePatchFiles(dir.file("old"), dir.file("patch"), dir.file("new")), c.status);
    // Only cases whose patch comes from plainParts may expect PATCH_OK, since success is checked
    // against plainNew.
    if (c.status == PATCH_OK)
        EXPECT_EQ(vntest::readFile(dir.file("new")), plainNew());
    else
        EXPECT_FALSE(vntest::fileExists(dir.file("new")));
}

Bytes assembled(EnsemblePatchParts parts)
{
    // Takes the parts by value, so a temporary from plainParts or withElementStream can be passed
    // straight in.
    return vntest::assembleEnsemblePatch(parts);
}

template <typename Edit>
std::function<Bytes()> edited(Edit edit)
{
    // Building is deferred to a lambda: kStatusCases is a static array, and the parts, including
    // any fixture reads, are only made when a test calls it.
    return [edit] {
        EnsemblePatchParts parts = plainParts();
        edit(parts);
        return vntest::assembleEnsemblePatch(parts);
    };
}

// A new version of an executable: a few bytes in its middle differ.
Bytes newVersion(Bytes b)
{
    // Flips up to 8 bytes from the middle, and the size bound keeps short inputs in range: for 5
    // bytes, i runs over 2, 3 and 4 only.
    for (size_t i = b.size() / 2; i < b.size() / 2 + 8 && i < b.size(); ++i)
        b[i] ^= 0x11;
    return b;
}

// A patch with one element, the whole PE file, and its new version.
const char kPeFixture[] = "pe/prog32.exe";

EnsemblePatchParts peParts()
{
    const Bytes oldFile = fixture(kPeFixture);
    const Bytes newFile = newVersion(oldFile);
    EnsemblePatchParts parts;
    EXPECT_TRUE(vntest::makeEnsemblePatchParts(oldFile, newFile, vntest::findElementPairs(oldFile, newFile), &parts));
    // The PE edits rely on this table of one WIN_32_X86 element at offset 0 that spans the whole
    // file, and they change only the later streams.
    EXPECT_EQ(parts.streams[0], concat({varint(1), varint(WIN_32_X86), varint(0), varint(uint32_t(oldFile.size()))}));
    return parts;
}

template <typename Edit>
std::function<Bytes()> peEdited(Edit edit)
{
    return [edit] {
        // Each call rebuilds from the fixture, so an edit never leaks into another case.
        EnsemblePatchParts parts = peParts();
        edit(parts);
        return vntest::assembleEnsemblePatch(parts);
    };
}

// A corrected-elements set holding the one program.
Bytes setWithProgram(EncodedProgram *program)
{
    ByteSinkSet streams, outer;
    // The program's streams go into one set, which becomes the only nested set of the outer set
    // that is serialized.
    EXPECT_EQ(SaveEncodedProgram(program, &streams), PATCH_OK);
    EXPECT_TRUE(outer.AppendSet(&streams));
    ByteSink out;
    EXPECT_TRUE(outer.Serialize(&out));
    return Bytes(out.Data(), out.Data() + out.Size());
}

// The headers of this cut PE file pass, its sections do not.
Bytes cutPe()
{
    const Bytes pe = fixture(kPeFixture);
    // Keeps only the first 576 bytes; ElementCannotBeDisassembled declares an element of exactly
    // this length.
    return Bytes(pe.begin(), pe.begin() + 576);
}

// The magic and version varints that begin every patch header, used by cases that cut the header
// short.
const Bytes kHeaderPrefix = concat({varint(kEnsemblePatchMagic), varint(kEnsemblePatchVersion)});

// Each name becomes part of a test name, so names must be unique and made of letters and digits
// only.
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
         // The header keeps the real checksums and prediction, so the only fault left is the body
         // that follows it.
         EnsemblePatchParts p = plainParts();
         // The order of the header is magic, version, source checksum, target checksum and output
         // size prediction; HeaderCutAfterTargetChecksum stops before the last of these.
         Bytes header = concat({kHeaderPrefix, varint(p.sourceChecksum), varint(p.targetChecksum),
                                varint(p.outputSizePrediction)});
         // Three bytes stand where the LZMA2 body belongs, and the case expects
         // PATCH_STREAM_ERROR.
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
         // The element itself is in range (offset 0, length 10), so only the trailing zero varint
         // left in stream 0 makes the header bad.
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
    {"ElementParametersNotEmpty",
     peEdited([](EnsemblePatchParts &p) { p.streams[1] = vntest::makeDiff({}, setWithOneNestedSet({7})); }),
     [] { return fixture(kPeFixture); }, PATCH_FAILED},
    {"ElementCannotBeDisassembled",
     [] {
         EnsemblePatchParts p;
         // The data diff is irrelevant here, because the failure has to come earlier, while the
         // element is being disassembled.
         EXPECT_TRUE(vntest::makeEnsemblePatchParts(cutPe(), plainNew(), {}, &p));
         // One WIN_32_X86 element covering all 576 bytes of the cut file, so its headers are found
         // and its sections are not.
         p.streams[0] = concat({varint(1), varint(WIN_32_X86), varint(0), varint(576)});
         // Exactly one empty parameter set, so neither a leftover set nor a parameter error comes
         // before disassembly.
         p.streams[1] = vntest::makeDiff({}, vntest::emptyParameterSets(1));
         return vntest::assembleEnsemblePatch(p);
     },
     cutPe, PATCH_DISASSEMBLY_FAILED},
    {"CorrectedProgramUnreadable",
     peEdited([](EnsemblePatchParts &p) { p.streams[2] = vntest::makeDiff({}, setWithOneNestedSet({7})); }),
     [] { return fixture(kPeFixture); }, PATCH_PROGRAM_READ_ERROR},
    {"CorrectedElementsMissAProgram",
     peEdited([](EnsemblePatchParts &p) { p.streams[2] = vntest::makeDiff({}, vntest::serializeStreamSet({{}})); }),
     [] { return fixture(kPeFixture); }, PATCH_STREAM_ERROR},
    {"CorrectedProgramCannotBeAssembled",
     peEdited([](EnsemblePatchParts &p) {
         // A branch to a label that the program does not have.
         EncodedProgram program;
         program.AppendRel32(5);
         // The program with the unresolved branch is wrapped as a diff from an empty base, so it
         // reaches assembly unchanged.
         p.streams[2] = vntest::makeDiff({}, setWithProgram(&program));
     }),
     [] { return fixture(kPeFixture); }, PATCH_ASSEMBLY_FAILED},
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
         // One byte past the assembled body; the case still expects PATCH_OK with the plainNew
         // contents.
         patch.push_back(0x42);
         return patch;
     },
     nullptr, PATCH_OK},
};

// Test names come from StatusCase::name rather than from the index.
INSTANTIATE_TEST_SUITE_P(Patches, EnsemblePatchStatus, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

TEST(EnsemblePatchStreams, AppendsToTheSinkAndChecksOnlyTheNewBytes)
{
    // The patch and old data are whole in memory, so no files are involved.
    const Bytes patch = assembled(plainParts());
    const Bytes old = plainOld();
    ByteSource oldData(old.data(), old.size());
    ByteSource patchData(patch.data(), patch.size());
    ByteSink out;
    // The four bytes already in the sink must survive, and the patch checksum must not count them.
    ASSERT_TRUE(out.Write("keep", 4));

    ASSERT_EQ(ApplyEnsemblePatchStreams(oldData, &patchData, &out), PATCH_OK);
    // The result is exactly the old sink contents followed by the new file.
    EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Size()), concat({vntest::bytesOf("keep"), plainNew()}));
}

TEST(EnsemblePatchStreams, OldDataStartsAtTheSourcePosition)
{
    const Bytes old = concat({vntest::bytesOf("skipped"), plainOld()});
    const Bytes patch = assembled(plainParts());
    ByteSource oldData(old.data(), old.size());
    // Skips the 7 bytes of "skipped", so the old data seen by the patcher starts at plainOld's
    // first byte.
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
    // A patch from plainOld to an empty new file.
    ASSERT_TRUE(vntest::writeFile(dir.file("patch"), vntest::makeEnsemblePatch(plainOld(), {})));

    EXPECT_EQ(ApplyEnsemblePatchFiles(dir.file("old"), dir.file("patch"), dir.file("new")), PATCH_OK);
    EXPECT_TRUE(vntest::fileExists(dir.file("new")));
    EXPECT_TRUE(vntest::readFile(dir.file("new")).empty());

    // The directory "missing" does not exist, so the new file cannot be created and the status is
    // PATCH_IO_ERROR.
    EXPECT_EQ(ApplyEnsemblePatchFiles(dir.file("old"), dir.file("patch"), dir.file("missing/new")), PATCH_IO_ERROR);
    EXPECT_FALSE(vntest::fileExists(dir.file("missing/new")));
}

TEST(EnsemblePatchFiles, ReplacesAnExistingNewFileOnlyOnSuccess)
{
    vntest::TempDir dir;
    ASSERT_TRUE(vntest::writeFile(dir.file("old"), plainOld()));
    ASSERT_TRUE(vntest::writeFile(dir.file("new"), vntest::bytesOf("previous")));
    EnsemblePatchParts broken = plainParts();
    // Flipping the lowest bit of the target checksum makes a patch that decodes fully but fails
    // the final check.
    broken.targetChecksum ^= 1;
    ASSERT_TRUE(vntest::writeFile(dir.file("patch"), assembled(broken)));

    EXPECT_EQ(ApplyEnsemblePatchFiles(dir.file("old"), dir.file("patch"), dir.file("new")), PATCH_CRC_MISMATCH);
    // The failed apply leaves the earlier new file with the same bytes.
    EXPECT_EQ(vntest::readFile(dir.file("new")), vntest::bytesOf("previous"));

    ASSERT_TRUE(vntest::writeFile(dir.file("patch"), assembled(plainParts())));
    // The same path is then replaced once the patch is good.
    EXPECT_EQ(ApplyEnsemblePatchFiles(dir.file("old"), dir.file("patch"), dir.file("new")), PATCH_OK);
    EXPECT_EQ(vntest::readFile(dir.file("new")), plainNew());
}

// ---- patches with elements ----

struct PairCase {
    const char *name;
    std::function<Bytes()> oldFile;
    std::function<Bytes()> newFile;
    bool executable;
};

void PrintTo(const PairCase &c, std::ostream *os)
{
    *os << c.name;
}

Bytes applied(const Bytes &oldFile, const Bytes &patch, PatchStatus *status)
{
    vntest::TempDir dir;
    vntest::writeFile(dir.file("old"), oldFile);
    vntest::writeFile(dir.file("patch"), patch);
    *status = ApplyEnsemblePatchFiles(dir.file("old"), dir.file("patch"), dir.file("new"));
    return vntest::readFile(dir.file("new"));
}

class EnsemblePatchRoundTrip : public ::testing::TestWithParam<PairCase> {};

TEST_P(EnsemblePatchRoundTrip, GeneratedPatchesApplyByteExact)
{
    const PairCase &c = GetParam();
    const Bytes oldFile = c.oldFile();
    const Bytes newFile = c.newFile();
    ASSERT_FALSE(oldFile.empty());

    PatchStatus status = 0;
    // First without element pairs, which every pair of files must take.
    EXPECT_EQ(applied(oldFile, vntest::makeEnsemblePatch(oldFile, newFile), &status), newFile);
    EXPECT_EQ(status, PATCH_OK);

    const auto pairs = vntest::findElementPairs(oldFile, newFile);
    // Checks that elements are found in executables only, before the element patch is made.
    EXPECT_EQ(!pairs.empty(), c.executable);
    const Bytes patch = vntest::makeEnsemblePatch(oldFile, newFile, pairs);
    ASSERT_FALSE(patch.empty());
    // The patch with elements must give the same bytes as the plain one.
    EXPECT_EQ(applied(oldFile, patch, &status), newFile);
    EXPECT_EQ(status, PATCH_OK);
}

const PairCase kPairCases[] = {
    {"PlainData", plainOld, plainNew, false},
    {"Elf32X86PieToLibrary", [] { return fixture("elf/elf32x86.pie"); }, [] { return fixture("elf/elf32x86.so"); },
     true},
    {"Elf32Arm", [] { return fixture("elf/elf32arm.pie"); }, [] { return newVersion(fixture("elf/elf32arm.pie")); },
     true},
    {"Elf64X64PieToLibrary", [] { return fixture("elf/elf64x64.pie"); }, [] { return fixture("elf/elf64x64.so"); },
     true},
    {"Pe32", [] { return fixture("pe/prog32.exe"); }, [] { return newVersion(fixture("pe/prog32.exe")); }, true},
    {"Pe64", [] { return fixture("pe/prog64.exe"); }, [] { return newVersion(fixture("pe/prog64.exe")); }, true},
    {"MachO32", [] { return fixture("macho/prog32"); }, [] { return newVersion(fixture("macho/prog32")); }, true},
    {"MachO64ToSecondCodeSection", [] { return fixture("macho/prog64"); },
     [] { return fixture("macho/prog64-2text"); }, true},
    {"MachO64ToLibrary", [] { return fixture("macho/prog64"); }, [] { return fixture("macho/libdata.dylib"); },
     true},
    {"ExecutableToPlainData", [] { return fixture("pe/prog32.exe"); }, plainNew, false},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, EnsemblePatchRoundTrip, ::testing::ValuesIn(kPairCases),
                         [](const ::testing::TestParamInfo<PairCase> &info) { return info.param.name; });

// Two applications at once share nothing but the checksum table and the
// log; each must give its own result, the same as alone.
TEST(EnsemblePatchThreads, TwoAppliesAtOnceGiveTheirOwnResults)
{
    struct Job {
        // Each job keeps its own inputs, patch and status, so the threads write disjoint members.
        Bytes oldFile, newFile, patch, result;
        PatchStatus status = 0;
    };
    Job jobs[2];
    jobs[0].oldFile = fixture("pe/prog32.exe");
    jobs[0].newFile = newVersion(jobs[0].oldFile);
    jobs[1].oldFile = fixture("macho/prog64");
    jobs[1].newFile = fixture("macho/prog64-2text");
    for (Job &job : jobs) {
        // Patches are made before any thread starts, so only the applies run at once.
        job.patch = vntest::makeEnsemblePatch(job.oldFile, job.newFile,
                                              vntest::findElementPairs(job.oldFile, job.newFile));
        ASSERT_FALSE(job.patch.empty());
    }
    vntest::TempDir dir;
    for (int i = 0; i < 2; ++i) {
        vntest::writeFile(dir.file("old" + std::to_string(i)), jobs[i].oldFile);
        vntest::writeFile(dir.file("patch" + std::to_string(i)), jobs[i].patch);
    }
    // Five rounds give the two applies more chances to overlap.
    for (int round = 0; round < 5; ++round) {
        std::thread threads[2];
        for (int i = 0; i < 2; ++i) {
            // The lambda captures i by value and the rest by reference; each thread writes only
            // jobs[i] and its own numbered files.
            threads[i] = std::thread([&dir, &jobs, i] {
                const std::string n = std::to_string(i);
                jobs[i].status = ApplyEnsemblePatchFiles(dir.file("old" + n), dir.file("patch" + n), dir.file("new" + n));
            });
        }
        // Both threads are joined before their statuses and outputs are read.
        for (std::thread &t : threads)
            t.join();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(jobs[i].status, PATCH_OK);
            EXPECT_EQ(vntest::readFile(dir.file("new" + std::to_string(i))), jobs[i].newFile);
        }
    }
}

} // namespace

// The transform worked out ahead must be the one of its turn: the same
// streams, status and log messages, logged only when it is taken; any other
// region is left to the caller.
struct SpeculationCase {
    const char *name;
    // With no fixture named, the old file is plainOld.
    const char *fixture; // null: plain data
    // Where the region starts in the old file.
    uint32_t offset;
    // True takes the whole file as length; false takes size - offset - 1.
    bool wholeLength;
    // The result Take is expected to return.
    bool taken;
};

class SpeculativeTransformCases : public ::testing::TestWithParam<SpeculationCase> {};

TEST_P(SpeculativeTransformCases, TakenOnlyForTheWholeFileAndSameAsInItsTurn)
{
    const SpeculationCase &c = GetParam();
    const Bytes oldFile = c.fixture ? fixture(c.fixture) : plainOld();
    // For offset 1 the length is size - 2, ending one byte before the end; for offset 0 without
    // wholeLength the region stops one byte short.
    const uint32_t length = c.wholeLength ? uint32_t(oldFile.size()) : uint32_t(oldFile.size()) - c.offset - 1;

    vntest::LogCapture log;
    ByteSinkSet direct;
    // The direct transform is the reference for status, messages and streams; its messages are
    // saved and the log is cleared.
    const PatchStatus directStatus = PatcherX86_32::TransformRegion(oldFile.data() + c.offset, length, &direct);
    const std::vector<std::string> directMessages = log.messages();
    log.clear();

    {
        // Started and destroyed without a Take, inside its own scope.
        SpeculativeTransform untaken;
        untaken.Start(oldFile.data(), oldFile.size());
    }
    EXPECT_TRUE(log.messages().empty()) << "a transform not taken logs nothing";

    SpeculativeTransform speculative;
    speculative.Start(oldFile.data(), oldFile.size());
    ByteSinkSet taken;
    PatchStatus status = PATCH_OK;
    // Take reports whether it could serve this region; status and streams are only meaningful when
    // it did.
    ASSERT_EQ(speculative.Take(c.offset, length, &status, &taken), c.taken);
    if (!c.taken) {
        EXPECT_TRUE(log.messages().empty());
        // Nothing is written to any stream of a refused region.
        for (uint32_t k = 0; k < kMaxStreams; ++k)
            EXPECT_EQ(taken.Stream(k).Size(), 0u);
        return;
    }
    // Even a failing status must be the one the direct transform gave.
    EXPECT_EQ(status, directStatus);
    EXPECT_EQ(log.messages(), directMessages);
    EXPECT_EQ(taken.Count(), direct.Count());
    for (uint32_t k = 0; k < kMaxStreams; ++k)
        EXPECT_EQ(sinkBytes(taken.Stream(k)), sinkBytes(direct.Stream(k))) << "stream " << k;
    PatchStatus again = PATCH_OK;
    // A second Take of the same region must be refused.
    EXPECT_FALSE(speculative.Take(c.offset, length, &again, &taken)) << "taken once only";
}

const SpeculationCase kSpeculationCases[] = {
    {"WholePe", "pe/prog32.exe", 0, true, true},
    {"WholeElfArm", "elf/elf32arm.pie", 0, true, true},
    {"WholePlainDataFailsAsInItsTurn", nullptr, 0, true, true},
    {"PartOfTheFileIsLeftToTheCaller", "pe/prog32.exe", 0, false, false},
    {"OtherStartIsLeftToTheCaller", "elf/elf64x64.so", 1, false, false},
};

INSTANTIATE_TEST_SUITE_P(Regions, SpeculativeTransformCases, ::testing::ValuesIn(kSpeculationCases),
                         [](const ::testing::TestParamInfo<SpeculationCase> &info) { return info.param.name; });

TEST(SpeculativeTransform, ReleasedTransformIsNeitherTakenNorLogged)
{
    const Bytes oldFile = fixture("elf/elf32arm.pie");
    vntest::LogCapture log;
    SpeculativeTransform speculative;
    speculative.Start(oldFile.data(), oldFile.size());
    // IsFor holds before Release, so the later refusal comes from Release and not from the region.
    EXPECT_TRUE(speculative.IsFor(0, uint32_t(oldFile.size())));
    speculative.Release();
    ByteSinkSet transformed;
    PatchStatus status = PATCH_OK;
    // Nothing logged after Release shows that the speculative work's messages are dropped along
    // with it.
    EXPECT_FALSE(speculative.Take(0, uint32_t(oldFile.size()), &status, &transformed));
    EXPECT_TRUE(log.messages().empty());
}

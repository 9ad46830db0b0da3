/*
 * Checks the copy, LZMA2-unpack, gzip-unpack and patch file tasks end to end, on real files below
 * a temporary directory. The SlowFileOps fixture creates "tmp" for inputs and "install" for
 * destinations, and makeTask turns a Kind into the matching task with root-relative paths. Each
 * test writes its inputs with the byte helpers here, runs the task through vntest::runToEnd, which
 * returns the messages the task reported, and then checks the task state, the destination tree,
 * the captured debug lines and the rollback journal. Failure rows require an unchanged install
 * tree and an empty journal. Success rows require one FILE_CREATE record whose rollback removes
 * the file; later tests share one journal across a composed sequence and run three tasks in
 * parallel.
 */
#include "composedtaskspecification.h"
#include "debugcapture.h"
#include "dircreatetaskspecification.h"
#include "ensemblepatch.h"
#include "filecopytaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filerenametaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "lzmafile.h"
#include "patchgenerator.h"
#include "rollback.h"
#include "taskrun.h"
#include "tempdir.h"
#include "testbytes.h"
#include "installsnapshot.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sys/stat.h>
#include <zlib.h>

using vntest::Bytes;
using vntest::concat;
using vntest::varint;

namespace {

// The time limit, in milliseconds, for every runToEnd and qWaitFor call in this file.
constexpr int kWaitMs = 20000;

// Every vntest file helper takes a std::string, so paths go through UTF-8; the test with non-ASCII
// file names depends on this conversion.
std::string native(const QString &path)
{
    return path.toUtf8().toStdString();
}

// Writes through zlib's gzopen and gzwrite into a scratch file and reads it back, so the result is
// a complete gzip stream with header and trailer; with empty data nothing is written and gzclose
// still finishes the stream, which the zip_empty_stream row expects to unpack to nothing.
Bytes gzipOf(const Bytes &data)
{
    vntest::TempDir dir;
    gzFile out = gzopen(dir.file("gz").c_str(), "wb");
    EXPECT_TRUE(out);
    if (!data.empty()) {
        EXPECT_EQ(gzwrite(out, data.data(), unsigned(data.size())), int(data.size()));
    }
    EXPECT_EQ(gzclose(out), Z_OK);
    return vntest::readFile(dir.file("gz"));
}

// Produces the container the LZMA2 task unpacks by running the project's own compressor from one
// scratch file into another.
Bytes containerOf(const Bytes &data)
{
    vntest::TempDir dir;
    EXPECT_TRUE(vntest::writeFile(dir.file("in"), data));
    EXPECT_TRUE(vnpatch::CompressLzmaFile(dir.file("in"), dir.file("out"), false));
    return vntest::readFile(dir.file("out"));
}

// Versions of a file that share most bytes, as releases do.
Bytes oldVersion(size_t n = 6000)
{
    // Fixed arguments give the same bytes on every call, which the tests rely on when they compare
    // a result with a fresh oldVersion() or newVersion().
    return vntest::randomBytes(n, 1, 16);
}

Bytes newVersion(size_t n = 6000)
{
    Bytes b = oldVersion(n);
    // Drops the 200 bytes at offsets 100 to 299, so the default 6000 bytes become 5800; n must be
    // at least 1100 for the loop below.
    b.erase(b.begin() + 100, b.begin() + 300);
    for (size_t i = 1000; i < 1100; ++i)
        b[i] ^= 0x5A;
    return b;
}

// Keeps the patch as separate parts so editedPatch can damage one field before it is assembled.
vntest::EnsemblePatchParts patchParts()
{
    vntest::EnsemblePatchParts parts;
    EXPECT_TRUE(vntest::makeEnsemblePatchParts(oldVersion(), newVersion(), {}, &parts));
    return parts;
}

Bytes editedPatch(const std::function<void(vntest::EnsemblePatchParts &)> &edit)
{
    vntest::EnsemblePatchParts parts = patchParts();
    edit(parts);
    return vntest::assembleEnsemblePatch(parts);
}

// A PE file cut where its headers still pass and its sections do not.
Bytes cutPe()
{
    // Only the first 576 bytes are kept; the same count is written into the patch built by
    // undisassemblablePatch.
    const Bytes pe = vntest::fixture("pe/prog32.exe");
    return Bytes(pe.begin(), pe.begin() + 576);
}

Bytes undisassemblablePatch()
{
    vntest::EnsemblePatchParts p;
    EXPECT_TRUE(vntest::makeEnsemblePatchParts(cutPe(), newVersion(), {}, &p));
    // Stream 0 is replaced by varints naming WIN_32_X86 and the cut length 576, so the patcher
    // handles the cut file as that executable type and reaches the disassembly failure (status 25)
    // expected by patch_disassembly_failed.
    p.streams[0] = concat({varint(1), varint(vnpatch::WIN_32_X86), varint(0), varint(576)});
    // Stream 1 becomes an empty diff with one parameter set, so the failure can only come from
    // handling the old file.
    p.streams[1] = vntest::makeDiff({}, vntest::emptyParameterSets(1));
    return vntest::assembleEnsemblePatch(p);
}

// Selects the concrete task class in makeTask; PATCH is the only kind that reads a separate patch
// file.
enum class Kind { COPY, LZMA2, ZIP, PATCH };

// Files below a temporary directory: "tmp" holds the inputs, "install" the
// destinations.
class SlowFileOps : public ::testing::Test
{
public:
    void SetUp() override
    {
        // An assertion in SetUp stops the test before its body runs, so no test works without both
        // directories.
        ASSERT_TRUE(m_dir.isValid());
        root = m_dir.path();
        ASSERT_TRUE(QDir(root).mkpath("tmp"));
        ASSERT_TRUE(QDir(root).mkpath("install"));
    }

    QString path(const QString &name) const { return root + "/" + name; }
    // A failed write records a fatal failure but only returns from this helper, and the calling
    // test keeps running.
    void write(const QString &name, const Bytes &content) { ASSERT_TRUE(vntest::writeFile(native(path(name)), content)); }
    Bytes read(const QString &name) const { return vntest::readFile(native(path(name))); }
    bool exists(const QString &name) const { return vntest::fileExists(native(path(name))); }

    // Returns a newly allocated task that the caller owns; tests either hold it in a unique_ptr or
    // hand it to a Sequence. The patch name is used only for Kind::PATCH and ignored otherwise.
    SlowFileOpSpecification *makeTask(Kind kind, RollbackDataList *journal, const QString &src, const QString &dst,
                                      const QString &patch = QString(), QObject *parent = nullptr)
    {
        switch (kind) {
        case Kind::COPY:
            return new FileCopyTaskSpecification(journal, path(src), path(dst), parent, 1.0);
        case Kind::LZMA2:
            return new FileUnpackTaskSpecification_lzma2(journal, path(src), path(dst), parent, 1.0);
        case Kind::ZIP:
            return new FileUnpackTaskSpecification_zip(journal, path(src), path(dst), parent, 1.0);
        case Kind::PATCH:
            return new FileTaskSpecification_patch(journal, path(src), path(patch), path(dst), parent, 1.0);
        }
        // Reached only for a value outside the four enumerators.
        return nullptr;
    }

    QString root;

private:
    // QTemporaryDir removes the whole tree, inputs and results alike, when the fixture is
    // destroyed.
    QTemporaryDir m_dir;
};

// ---------------------------------------------------------------------------
// Failures: one text per task, and the destination as it was.

struct FailureCase {
    const char *name;
    Kind kind;
    // Null when the case needs a missing source: tmp/src is then never written.
    std::function<void(SlowFileOps *)> inputs; // writes tmp/src (and tmp/patch)
    // Filled in with the full source and destination paths before it is compared with the single
    // message the task reports.
    QString text;                              // %1 source, %2 destination
    // Compared with the last lines captured; an empty list checks nothing.
    QStringList debugTail;                     // the worker's last debug lines
};

struct FailureRow {
    FailureCase failure;
    // Each case runs twice, once against an empty destination and once over a file already in
    // place; failureRows chooses which rows exist.
    bool installed; // the destination holds an installed file beforehand
};

// googletest uses this to name the parameter in failure output instead of dumping its bytes.
void PrintTo(const FailureRow &r, std::ostream *os)
{
    *os << r.failure.name << (r.installed ? " over an installed file" : " to a new file");
}

// Both generators are copied into the closure and only called when a test runs, so building
// kFailures writes no files.
std::function<void(SlowFileOps *)> patchInputs(std::function<Bytes()> patch, std::function<Bytes()> old = [] { return oldVersion(); })
{
    return [patch, old](SlowFileOps *t) {
        t->write("tmp/src", old());
        t->write("tmp/patch", patch());
    };
}

// The debug line the patch task writes with the patcher's status code; the codes in the table are
// the ones each damaged input must produce.
QString statusLine(int status)
{
    return QString("ApplyEnsemblePatch status = %1").arg(status);
}

const FailureCase kFailures[] = {
    {"copy_onto_existing_file", Kind::COPY, [](SlowFileOps *t) { t->write("tmp/src", oldVersion()); },
     "Could not copy '%1' to '%2'", {}},
    {"copy_of_missing_source", Kind::COPY, nullptr, "Could not copy '%1' to '%2'", {}},
    {"lzma2_corrupt_container", Kind::LZMA2,
     [](SlowFileOps *t) {
         Bytes c = containerOf(newVersion());
         // Flips every bit of one byte in the middle of the compressed data, leaving the header
         // readable.
         c[c.size() / 2] ^= 0xFF;
         t->write("tmp/src", c);
     },
     "Could not unpack '%1' to '%2'", {}},
    {"lzma2_not_a_container", Kind::LZMA2, [](SlowFileOps *t) { t->write("tmp/src", newVersion()); },
     "Could not unpack '%1' to '%2'", {}},
    {"lzma2_missing_source", Kind::LZMA2, nullptr, "Could not unpack '%1' to '%2'", {}},
    {"zip_truncated_stream", Kind::ZIP,
     [](SlowFileOps *t) {
         Bytes gz = gzipOf(newVersion());
         // A gzip trailer is 8 bytes (CRC32 and length), so cutting 12 removes the trailer and the
         // last 4 bytes of deflate data.
         gz.resize(gz.size() - 12);
         t->write("tmp/src", gz);
     },
     "Could not unzip '%1' to '%2'", {}},
    {"zip_trailer_cut_off", Kind::ZIP,
     [](SlowFileOps *t) {
         Bytes gz = gzipOf(newVersion());
         // Cutting 4 bytes removes only the length field: the deflate data and the CRC are intact
         // and only the trailer is incomplete.
         gz.resize(gz.size() - 4);
         t->write("tmp/src", gz);
     },
     "Could not unzip '%1' to '%2'", {}},
    {"zip_corrupt_stream", Kind::ZIP,
     [](SlowFileOps *t) {
         Bytes gz = gzipOf(newVersion());
         // gzopen writes a 10-byte header with no file name, so bytes 20 to 59 lie inside the
         // deflate data.
         for (size_t i = 20; i < 60; ++i)
             gz[i] ^= 0xA5;
         t->write("tmp/src", gz);
     },
     "Could not unzip '%1' to '%2'", {}},
    {"zip_missing_source", Kind::ZIP, nullptr, "Could not unzip '%1' to '%2'", {}},
    {"patch_bad_magic", Kind::PATCH, patchInputs([] { return editedPatch([](auto &p) { p.magic ^= 1; }); }),
     "Could not patch '%1' to '%2'", {statusLine(5), "Not a vnpatch patch", "Patch result false"}},
    {"patch_bad_version", Kind::PATCH, patchInputs([] { return editedPatch([](auto &p) { p.version += 1; }); }),
     "Could not patch '%1' to '%2'", {statusLine(6), "Wrong version patch", "Patch result false"}},
    {"patch_bad_header", Kind::PATCH,
     patchInputs([] {
         // A valid magic and version followed by a lone 1 and nothing else, so the header promises
         // content the patch does not have (status 7).
         return concat({varint(vnpatch::kEnsemblePatchMagic), varint(vnpatch::kEnsemblePatchVersion), varint(1)});
     }),
     "Could not patch '%1' to '%2'", {statusLine(7), "Corrupt patch", "Patch result false"}},
    {"patch_stream_error", Kind::PATCH, patchInputs([] { return editedPatch([](auto &p) { p.streams.pop_back(); }); }),
     "Could not patch '%1' to '%2'",
     {statusLine(20), "Stream error (likely out of memory or disk space)", "Patch result false"}},
    {"patch_disassembly_failed", Kind::PATCH, patchInputs(undisassemblablePatch, cutPe),
     "Could not patch '%1' to '%2'",
     {statusLine(25), "Disassembly failed (could be because of memory issues)", "Patch result false"}},
    {"patch_of_another_old_file", Kind::PATCH,
     patchInputs([] { return vntest::assembleEnsemblePatch(patchParts()); },
                 [] { return vntest::randomBytes(6000, 9, 16); }),
     "Could not patch '%1' to '%2'", {statusLine(8), "Patch result false"}},
};

class SlowFileOpFailure : public SlowFileOps, public ::testing::WithParamInterface<FailureRow>
{
};

// Installed rows write the existing file after the inputs and before the snapshot, so the
// comparison at the end covers that file too.
TEST_P(SlowFileOpFailure, ReportsItsOneTextAndLeavesTheDestinationAsItWas)
{
    const FailureRow &row = GetParam();
    const FailureCase &c = row.failure;
    if (c.inputs)
        c.inputs(this);
    if (row.installed)
        write("install/dst", vntest::bytesOf("installed version"));
    // Taken before the task exists, so any file the task creates, empties or leaves behind in
    // install shows up as a difference.
    const auto before = vntest::snapshotTree(path("install"));

    RollbackDataList journal;
    // Every kind gets the patch name; only the patch task reads it.
    std::unique_ptr<SlowFileOpSpecification> task(makeTask(c.kind, &journal, "tmp/src", "install/dst", "tmp/patch"));
    // Captures only the debug output written from this point on; just its tail is checked below.
    DebugCapture debug;
    const QStringList messages = vntest::runToEnd(task.get(), kWaitMs);

    EXPECT_EQ(task->state(), TaskSpecification::FAILED);
    // Exactly one message is expected, not the text plus follow-up messages.
    EXPECT_EQ(messages, QStringList{c.text.arg(path("tmp/src"), path("install/dst"))});
    // A failed task must leave no record, or a later rollback would undo something that never
    // happened.
    EXPECT_TRUE(journal.isEmpty());
    // No partial, empty or temporary file: the directory is unchanged.
    EXPECT_EQ(vntest::treeDifferences(before, vntest::snapshotTree(path("install"))), "");
    const QStringList lines = debug.lines();
    // Guards the mid call below; mid(size - tail size) takes the last lines, and an empty tail
    // compares two empty lists.
    ASSERT_GE(lines.size(), c.debugTail.size());
    EXPECT_EQ(lines.mid(lines.size() - c.debugTail.size()), c.debugTail);
}

// With 15 cases, the one copy case that writes inputs gets only the installed row and the other 14
// get both rows, giving 29 rows.
std::vector<FailureRow> failureRows()
{
    std::vector<FailureRow> rows;
    for (const FailureCase &c : kFailures) {
        // A copy onto an existing file needs the installed file.
        const bool needsInstalled = c.kind == Kind::COPY && c.inputs;
        if (!needsInstalled)
            rows.push_back({c, false});
        rows.push_back({c, true});
    }
    return rows;
}

// The generated name appends the destination variant, so each of the 29 rows gets a unique test
// name.
INSTANTIATE_TEST_SUITE_P(, SlowFileOpFailure, ::testing::ValuesIn(failureRows()),
                         [](const ::testing::TestParamInfo<FailureRow> &info) {
                             return std::string(info.param.failure.name) +
                                    (info.param.installed ? "_over_installed" : "_to_new");
                         });

// Every file task's failure text, one row each: the task fails with
// exactly that one message.
struct TextCase {
    const char *name;
    // Called after the body has written every input, so each row can point at whichever files it
    // needs.
    std::function<TaskSpecification *(SlowFileOps *)> make; // after the inputs are written
    // Filled in with root wherever %1 appears; some texts have no placeholder.
    QString text;                                            // %1 is the root
};

void PrintTo(const TextCase &c, std::ostream *os)
{
    *os << c.name;
}

class FailureText : public SlowFileOps, public ::testing::WithParamInterface<TextCase>
{
};

TEST_P(FailureText, EveryTaskFailsWithItsOneText)
{
    // Every input is written for every row; each row's task reads only the files it names.
    write("tmp/file", vntest::bytesOf("a file"));
    Bytes truncated = gzipOf(newVersion());
    truncated.resize(truncated.size() - 12);
    write("tmp/gz", truncated);
    // Plain text, so the LZMA2 task finds no container in it.
    write("tmp/container", vntest::bytesOf("no container"));
    write("tmp/patch", vntest::bytesOf("no patch"));
    // The occupied destination that makes the create-dir, rename and copy rows fail.
    write("install/file", vntest::bytesOf("installed"));
    std::unique_ptr<TaskSpecification> task(GetParam().make(this));
    const QString text = GetParam().text;
    // Calling arg on a text with no placeholder would make Qt warn about a missing argument, so
    // those texts are compared as they are.
    EXPECT_EQ(vntest::runToEnd(task.get(), kWaitMs), QStringList{text.contains("%1") ? text.arg(root) : text});
    EXPECT_EQ(task->state(), TaskSpecification::FAILED);
}

INSTANTIATE_TEST_SUITE_P(
    , FailureText,
    ::testing::Values(
        TextCase{"dir_where_a_file_is",
                 [](SlowFileOps *t) { return new DirCreateTaskSpecification(t->path("install/file"), nullptr, nullptr, 1.0); },
                 "Could not create dir '%1/install/file' because it already exists and is not a dir"},
        TextCase{"dir_without_directory_part",
                 [](SlowFileOps *) { return new DirCreateTaskSpecification("fileops_missing_dir", nullptr, nullptr, 1.0); },
                 "Could not create dir fileops_missing_dir"},
        TextCase{"dir_below_a_file",
                 [](SlowFileOps *t) {
                     // The path runs through the regular file install/file, and the expected text
                     // names the first directory that cannot be created, install/file/sub, not the
                     // full path.
                     return new DirCreateTaskSpecification(t->path("install/file/sub/dir"), nullptr, nullptr, 1.0);
                 },
                 "unable to create dir %1/install/file/sub"},
        TextCase{"delete_that_must_succeed",
                 [](SlowFileOps *t) { return new FileDeleteTaskSpecification(true, t->path("install/none"), false, nullptr, 1.0); },
                 "Could not delete '%1/install/none'"},
        TextCase{"rename_onto_a_file",
                 [](SlowFileOps *t) {
                     // The destination already holds a file, so the rename fails; no journal is
                     // given.
                     return new FileRenameTaskSpecification(t->path("tmp/file"), t->path("install/file"), nullptr, nullptr, 1.0);
                 },
                 "Could not rename '%1/tmp/file' to '%1/install/file'"},
        TextCase{"copy_onto_a_file",
                 [](SlowFileOps *t) { return t->makeTask(Kind::COPY, nullptr, "tmp/file", "install/file"); },
                 "Could not copy '%1/tmp/file' to '%1/install/file'"},
        TextCase{"unpack_of_no_container",
                 [](SlowFileOps *t) { return t->makeTask(Kind::LZMA2, nullptr, "tmp/container", "install/file"); },
                 "Could not unpack '%1/tmp/container' to '%1/install/file'"},
        TextCase{"unzip_of_a_truncated_stream",
                 [](SlowFileOps *t) { return t->makeTask(Kind::ZIP, nullptr, "tmp/gz", "install/file"); },
                 "Could not unzip '%1/tmp/gz' to '%1/install/file'"},
        TextCase{"patch_of_no_patch",
                 [](SlowFileOps *t) { return t->makeTask(Kind::PATCH, nullptr, "tmp/file", "install/file", "tmp/patch"); },
                 "Could not patch '%1/tmp/file' to '%1/install/file'"}),
    [](const ::testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

// A destination whose directory is missing fails at once and leaves nothing.
TEST_F(SlowFileOps, MissingDestinationDirectoryFailsForEveryKind)
{
    // Every input is valid, so the missing directory is the only possible cause of failure.
    write("tmp/plain", oldVersion());
    write("tmp/container", containerOf(newVersion()));
    write("tmp/gz", gzipOf(newVersion()));
    write("tmp/patch", vntest::makeEnsemblePatch(oldVersion(), newVersion()));
    const struct {
        Kind kind;
        QString src;
        QString text;
    } rows[] = {
        {Kind::COPY, "tmp/plain", "Could not copy '%1' to '%2'"},
        {Kind::LZMA2, "tmp/container", "Could not unpack '%1' to '%2'"},
        {Kind::ZIP, "tmp/gz", "Could not unzip '%1' to '%2'"},
        {Kind::PATCH, "tmp/plain", "Could not patch '%1' to '%2'"},
    };
    // The whole root is snapshotted, so tmp must stay untouched as well as install.
    const auto before = vntest::snapshotTree(root);
    for (const auto &row : rows) {
        // install/no does not exist, and the test requires that no task creates it.
        std::unique_ptr<SlowFileOpSpecification> task(makeTask(row.kind, nullptr, row.src, "install/no/dst", "tmp/patch"));
        EXPECT_EQ(vntest::runToEnd(task.get(), kWaitMs),
                  QStringList{row.text.arg(path(row.src), path("install/no/dst"))});
        EXPECT_EQ(task->state(), TaskSpecification::FAILED);
    }
    // One comparison after all four tasks shows that none of them left a partial file or a
    // directory behind.
    EXPECT_EQ(vntest::treeDifferences(before, vntest::snapshotTree(root)), "");
}

// ---------------------------------------------------------------------------
// Successes.

struct SuccessCase {
    const char *name;
    Kind kind;
    std::function<void(SlowFileOps *)> inputs; // writes tmp/src (and tmp/patch)
    // Both the expected destination content and the content the test compares against after the
    // second run without a journal.
    Bytes result;
};

void PrintTo(const SuccessCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowFileOpSuccess : public SlowFileOps, public ::testing::WithParamInterface<SuccessCase>
{
};

TEST_P(SlowFileOpSuccess, WritesTheResultAndJournalsItsCreation)
{
    const SuccessCase &c = GetParam();
    // Every success row has inputs, so the call is unconditional.
    c.inputs(this);
    RollbackDataList journal;
    std::unique_ptr<SlowFileOpSpecification> task(makeTask(c.kind, &journal, "tmp/src", "install/dst", "tmp/patch"));
    // A successful task reports no messages at all.
    EXPECT_TRUE(vntest::runToEnd(task.get(), kWaitMs).isEmpty());
    EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
    EXPECT_EQ(read("install/dst"), c.result);
    // Hidden is included and only . and .. are dropped, so any temporary or hidden file left
    // beside dst would fail the check.
    EXPECT_EQ(QDir(path("install")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"dst"});
    ASSERT_EQ(journal.size(), 1);
    // The record is of the creation of dst, since the destination did not exist before.
    EXPECT_EQ(journal.records().at(0).operation(), RollbackData::FILE_CREATE);
    EXPECT_EQ(journal.records().at(0).path(), path("install/dst"));
    // Rolling back this one record must remove the file and report success.
    EXPECT_TRUE(journal.rollback(nullptr));
    EXPECT_FALSE(exists("install/dst"));

    // Without a journal the same operation leaves no record anywhere.
    std::unique_ptr<SlowFileOpSpecification> again(makeTask(c.kind, nullptr, "tmp/src", "install/dst", "tmp/patch"));
    // Runs against the destination that was just rolled back to absent; the messages are not
    // checked here.
    vntest::runToEnd(again.get(), kWaitMs);
    EXPECT_EQ(again->state(), TaskSpecification::FINISHED);
    EXPECT_EQ(read("install/dst"), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    , SlowFileOpSuccess,
    ::testing::Values(
        SuccessCase{"copy", Kind::COPY, [](SlowFileOps *t) { t->write("tmp/src", newVersion()); }, newVersion()},
        SuccessCase{"lzma2_container", Kind::LZMA2,
                    [](SlowFileOps *t) { t->write("tmp/src", containerOf(newVersion())); }, newVersion()},
        SuccessCase{"zip_stream", Kind::ZIP, [](SlowFileOps *t) { t->write("tmp/src", gzipOf(newVersion(100000))); },
                    newVersion(100000)},
        SuccessCase{"zip_empty_stream", Kind::ZIP, [](SlowFileOps *t) { t->write("tmp/src", gzipOf({})); }, {}},
        SuccessCase{"zip_plain_file_copied_unchanged", Kind::ZIP,
                    [](SlowFileOps *t) { t->write("tmp/src", newVersion()); }, newVersion()},
        SuccessCase{"patch", Kind::PATCH, patchInputs([] { return vntest::makeEnsemblePatch(oldVersion(), newVersion()); }),
                    newVersion()}),
    [](const ::testing::TestParamInfo<SuccessCase> &info) { return std::string(info.param.name); });

// An unpack or patch over an installed file replaces it whole and keeps its
// permissions, as rewriting it in place did.
TEST_F(SlowFileOps, ReplacingAnInstalledFileKeepsItsMode)
{
    write("tmp/gz", gzipOf(newVersion()));
    write("install/dst", vntest::bytesOf("installed"));
    // 0750 differs from a typical default mode, so a replacement file created with fresh
    // permissions would fail the check below.
    ASSERT_EQ(::chmod(native(path("install/dst")).c_str(), 0750), 0);
    // Only the gzip kind is tried here, over a file with changed mode.
    std::unique_ptr<SlowFileOpSpecification> task(makeTask(Kind::ZIP, nullptr, "tmp/gz", "install/dst"));
    vntest::runToEnd(task.get(), kWaitMs);
    EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
    EXPECT_EQ(read("install/dst"), newVersion());
    struct stat st;
    ASSERT_EQ(::stat(native(path("install/dst")).c_str(), &st), 0);
    // The mask keeps the permission bits and the setuid, setgid and sticky bits, and drops the
    // file-type bits from st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(SlowFileOps, PatchReachesThePatcherWithUtf8PathsAndLogsEachStep)
{
    // The source, the patch and the destination names all hold non-ASCII characters, so each path
    // must pass through the conversions unchanged.
    write("tmp/alt \u00e4\u00f6\u00fc", oldVersion());
    write("tmp/patch \u20ac", vntest::makeEnsemblePatch(oldVersion(), newVersion()));
    DebugCapture debug;
    RollbackDataList journal;
    FileTaskSpecification_patch task(&journal, path("tmp/alt \u00e4\u00f6\u00fc"), path("tmp/patch \u20ac"),
                                     path("install/neu \u00df"), nullptr, 1.0);
    EXPECT_TRUE(vntest::runToEnd(&task, kWaitMs).isEmpty());
    EXPECT_EQ(task.state(), TaskSpecification::FINISHED);
    EXPECT_EQ(read("install/neu \u00df"), newVersion());
    EXPECT_EQ(journal.size(), 1);
    // Paths appear in double quotes in the debug line, the way Qt's debug stream prints a QString.
    auto quoted = [this](const QString &name) { return "\"" + path(name) + "\""; };
    // The whole captured output must be exactly these three lines: the task's paths, status 1 and
    // the true result.
    EXPECT_EQ(debug.lines(),
              (QStringList{QString("FileTaskSpecification_patch srcFile: %1 patchFile: %2 dstFile: %3")
                               .arg(quoted("tmp/alt \u00e4\u00f6\u00fc"), quoted("tmp/patch \u20ac"),
                                    quoted("install/neu \u00df")),
                           statusLine(1), "Patch result true"}));
}

// ---------------------------------------------------------------------------
// One journal over a whole replacement.

// Runs its sub-tasks one after another, as a replacement does.
class Sequence : public ComposedTaskSpecification
{
public:
    // Passes its arguments straight to the base constructor.
    Sequence()
        : ComposedTaskSpecification(1, 1.0, nullptr)
    {
    }
    // Makes the base class's addSubtask reachable from the test.
    void add(TaskSpecification *task) { addSubtask(task); }
    // Running the sequence only starts its sub-tasks; it does no file work itself.
    void execute() override { startSubtasks(); }
};

TEST_F(SlowFileOps, OneJournalUndoesEveryStepAfterTheLastFails)
{
    ASSERT_TRUE(QDir(root).mkpath("install/a"));
    write("install/a/installed.so", vntest::bytesOf("installed library"));
    write("install/a/old.bin", oldVersion());
    write("tmp/plain", vntest::bytesOf("delivered whole"));
    write("tmp/lib.gz", gzipOf(newVersion(20000)));
    write("tmp/data._lzma2_", containerOf(newVersion(30000)));
    // Flipping one bit of the target checksum damages the patch so that the patch, the last step,
    // fails after every earlier step has completed.
    write("tmp/broken_patch_", editedPatch([](auto &p) { p.targetChecksum ^= 1; }));
    const auto before = vntest::snapshotTree(path("install"));

    RollbackDataList journal;
    Sequence sequence;
    // Creates two levels below install/a, which rollback must remove again.
    sequence.add(new DirCreateTaskSpecification(path("install/a/b/c"), &journal, &sequence, 0.1));
    sequence.add(makeTask(Kind::COPY, &journal, "tmp/plain", "install/a/b/c/plain", QString(), &sequence));
    // An installed file is moved aside before an unpack writes its path.
    sequence.add(new FileRenameTaskSpecification(path("install/a/installed.so"), path("install/a/installed.so_kept"),
                                                 &journal, &sequence, 0.1));
    // Writes to the path the rename has just vacated, so rollback must restore the moved-aside
    // file.
    sequence.add(makeTask(Kind::ZIP, &journal, "tmp/lib.gz", "install/a/installed.so", QString(), &sequence));
    sequence.add(makeTask(Kind::LZMA2, &journal, "tmp/data._lzma2_", "install/a/b/data", QString(), &sequence));
    sequence.add(makeTask(Kind::PATCH, &journal, "install/a/old.bin", "install/a/new.bin", "tmp/broken_patch_",
                          &sequence));

    const QStringList messages = vntest::runToEnd(&sequence, kWaitMs);
    EXPECT_EQ(sequence.state(), TaskSpecification::FAILED);
    // The sequence reports only the failing patch's message; the earlier steps report nothing.
    EXPECT_EQ(messages, QStringList{QString("Could not patch '%1' to '%2'")
                                        .arg(path("install/a/old.bin"), path("install/a/new.bin"))});
    // The failure does not undo the earlier steps by itself; their results remain until the
    // journal is rolled back.
    EXPECT_EQ(read("install/a/installed.so"), newVersion(20000));
    EXPECT_EQ(read("install/a/b/data"), newVersion(30000));
    // The five completed steps leave six records between them; the failed patch adds none, as the
    // failure rows require.
    ASSERT_EQ(journal.size(), 6);

    // Undoing the records brings install back to the snapshot: the library returns to its name and
    // a and its subdirectories hold only what they held before.
    EXPECT_TRUE(journal.rollback(nullptr));
    EXPECT_EQ(vntest::treeDifferences(before, vntest::snapshotTree(path("install"))), "");
}

// ---------------------------------------------------------------------------
// Concurrency.

TEST_F(SlowFileOps, TwoUnpacksAndAPatchAtOnceMatchOneAtATime)
{
    // Large inputs give the three tasks enough work to overlap; newVersion(n) is 299800 bytes.
    const size_t n = 300000;
    write("tmp/c._lzma2_", containerOf(newVersion(n)));
    // The gzip input holds the old version, so the three outputs differ from each other.
    write("tmp/g.gz", gzipOf(oldVersion(n)));
    write("tmp/old", oldVersion(n));
    write("tmp/p_patch_", vntest::makeEnsemblePatch(oldVersion(n), newVersion(n)));

    // Builds one task of each kind, writing to destination names that carry the suffix, so serial
    // and parallel results sit side by side.
    auto startAll = [this](const QString &suffix) {
        std::vector<std::unique_ptr<SlowFileOpSpecification>> tasks;
        tasks.emplace_back(makeTask(Kind::LZMA2, nullptr, "tmp/c._lzma2_", "install/c" + suffix));
        tasks.emplace_back(makeTask(Kind::ZIP, nullptr, "tmp/g.gz", "install/g" + suffix));
        tasks.emplace_back(makeTask(Kind::PATCH, nullptr, "tmp/old", "install/p" + suffix, "tmp/p_patch_"));
        return tasks;
    };

    // One at a time.
    for (auto &task : startAll("_serial")) {
        vntest::runToEnd(task.get(), kWaitMs);
        EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
    }
    // All three handed to the pool before any result is taken.
    auto parallel = startAll("_parallel");
    // Starts all three without waiting, so their work overlaps.
    for (auto &task : parallel)
        task->execute();
    // Done when none of the three reports RUNNING.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            for (auto &task : parallel)
                if (task->state() == TaskSpecification::RUNNING)
                    return false;
            return true;
        },
        kWaitMs));
    // Parallel output must match serial output byte for byte; the name is printed with any
    // mismatch.
    for (const char *name : {"c", "g", "p"}) {
        EXPECT_EQ(read(QString("install/%1_parallel").arg(name)), read(QString("install/%1_serial").arg(name))) << name;
    }
    // The expected contents are checked directly as well, so matching serial and parallel outputs
    // cannot hide a fault common to both.
    EXPECT_EQ(read("install/c_parallel"), newVersion(n));
    EXPECT_EQ(read("install/g_parallel"), oldVersion(n));
    EXPECT_EQ(read("install/p_parallel"), newVersion(n));
}

} // namespace

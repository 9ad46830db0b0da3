/*
 * Tests the replacement step of an update without a network: payloads are written straight into
 * the configured temporary directory, as downloads would leave them, and
 * FileReplaceListTaskSpecification installs them into a tree built in SetUp. ReplaceFixture builds
 * that tree and a list with one entry of each kind (plain, gzip, container, patch, new nested
 * file, a file replacing a directory), and run() gathers messages while it waits for finished or
 * canceled. Parameterised failure rows break the list in one way each and expect the install
 * tree's snapshot to be unchanged and a rollback announced. Further tests cover side names beside
 * an installed file, long and NUL names, reset and rerun, debug output, translation copying and
 * executable bits.
 */
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "installedfile.h"
#include "updaterfiletaskspecification.h"

#include "configuration.h"
#include "debugcapture.h"
#include "filebytes.h"
#include "installsnapshot.h"
#include "testrelease.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using vntest::sha512Hex;

using vntest::isExecutable;
using vntest::readBytes;
using vntest::writeBytes;

namespace {

// Wait limit for one list run; a list here may unpack, patch and check several files before it
// ends.
constexpr int kWaitMs = 20000;

// Each new content differs from the old one, so reading a file shows which version is in place.
// kOldProg and kNewProg share 28 repetitions, and the new one ends in "changed" where the old has
// two more repetitions.
const QByteArray kOldUpdater = "old updater";
const QByteArray kNewUpdater = "new updater, a little longer";
const QByteArray kOldLib = QByteArray("old library ").repeated(40);
const QByteArray kNewLib = QByteArray("new library ").repeated(40) + "tail";
const QByteArray kOldReadme = "read me";
const QByteArray kNewReadme = "read me, now with more to read";
const QByteArray kOldProg = QByteArray("program bytes 0123456789 ").repeated(30);
const QByteArray kNewProg = QByteArray("program bytes 0123456789 ").repeated(28) + "changed";
const QByteArray kPlugin = "a new plugin";
const QByteArray kTheme = "a theme, now one file";

// An entry without a target: the download's name is also the installed name, and checksum and size
// describe the content the install should end with.
ReplaceEntry plainEntry(const QString &name, const QByteArray &content)
{
    ReplaceEntry e;
    e.section = "sec";
    e.name = name;
    e.checksum = sha512Hex(content);
    e.size = quint64(content.size());
    return e;
}

// An entry whose download, name, is unpacked to target; checksum and size describe the unpacked
// content, not the payload bytes, so a substituted payload is caught at the check.
ReplaceEntry packedEntry(const QString &name, const QString &target, const QByteArray &content)
{
    ReplaceEntry e;
    e.section = "sec";
    e.name = name;
    e.target = target;
    e.checksum = sha512Hex(content);
    e.size = quint64(content.size());
    return e;
}

// An install tree and the downloads of one step two, without a network: the
// payloads lie in the temporary directory as the downloads leave them.
class ReplaceFixture : public ::testing::Test
{
protected:
    // Temp and install share one temporary root. The install holds an old updater, a library, a
    // readme, a program and a directory "share/theme".
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_config.m_clientUpdate = 1;
        m_config.m_tempDir = m_root.path() + "/temp";
        m_config.m_installDir = m_root.path() + "/install";
        QDir().mkpath(m_config.m_tempDir);
        ASSERT_TRUE(writeBytes(install("update"), kOldUpdater));
        // The old updater is owner-executable, which the test of the installed version's state at
        // the check relies on.
        QFile::setPermissions(install("update"), QFile::permissions(install("update")) | QFile::ExeOwner);
        ASSERT_TRUE(writeBytes(install("lib/libx.so.4"), kOldLib));
        ASSERT_TRUE(writeBytes(install("data/readme.txt"), kOldReadme));
        ASSERT_TRUE(writeBytes(install("bin/prog"), kOldProg));
        // An executable that the permission rule does not name.
        QFile::setPermissions(install("bin/prog"), QFile::permissions(install("bin/prog")) | QFile::ExeOwner);
        // A directory that the new version replaces by a file.
        ASSERT_TRUE(writeBytes(install("share/theme/inner.png"), "icon"));
    }

    // Both helpers join with "/" and make nothing; writeBytes creates missing directories, as the
    // nested payload names need.
    QString install(const QString &path) const { return m_config.m_installDir + "/" + path; }
    QString temp(const QString &path) const { return m_config.m_tempDir + "/" + path; }

    // One entry of each kind, their payloads in place.
    QList<ReplaceEntry> fullList()
    {
        QList<ReplaceEntry> list;
        EXPECT_TRUE(writeBytes(temp("update"), kNewUpdater));
        list << plainEntry("update", kNewUpdater);
        EXPECT_TRUE(vntest::writeGzipFile(temp("data/readme.txt.gz"), kNewReadme));
        list << packedEntry("data/readme.txt.gz", "data/readme.txt", kNewReadme);
        EXPECT_TRUE(vntest::writeContainerFile(temp("lib/libx.so.4._lzma2_"), kNewLib));
        list << packedEntry("lib/libx.so.4._lzma2_", "lib/libx.so.4", kNewLib);
        // An empty patch means the patch builder failed, which would make the list's result
        // meaningless.
        const QByteArray patch = vntest::makePatchBytes(kOldProg, kNewProg);
        EXPECT_FALSE(patch.isEmpty());
        EXPECT_TRUE(writeBytes(temp("bin/prog_patch_"), patch));
        // The messages name the entry as "bin/prog.gz", while patchName is the file actually
        // downloaded and applied to the installed program.
        ReplaceEntry patched = packedEntry("bin/prog.gz", "bin/prog", kNewProg);
        patched.patchName = "bin/prog_patch_";
        list << patched;
        EXPECT_TRUE(writeBytes(temp("plugins/extra/x.so.6"), kPlugin));
        list << plainEntry("plugins/extra/x.so.6", kPlugin);
        // In the install "share/theme" is a directory; this payload replaces it with a file.
        EXPECT_TRUE(writeBytes(temp("share/theme"), kTheme));
        list << plainEntry("share/theme", kTheme);
        return list;
    }

    // Runs the list to its end; `onMessage` sees every message as it comes.
    TaskSpecification::State run(FileReplaceListTaskSpecification &task,
                                 const std::function<void(const QString &)> &onMessage = {})
    {
        // Connected before execute, so the first message, "Starting file updates", is caught too;
        // the task is the sender, so the connection ends with it.
        QObject::connect(&task, &TaskSpecification::message, [&](const QString &text) {
            m_messages << text;
            if (onMessage)
                onMessage(text);
        });
        // The spies exist before execute, so a task that ends inside execute is seen at once and
        // only a task still running is waited for.
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.execute();
        if (finished.isEmpty() && canceled.isEmpty()) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty() || !canceled.isEmpty(); }, kWaitMs));
        }
        // Exactly one end signal: finishing and cancelling are exclusive, and a second signal
        // would show a run ending twice.
        EXPECT_EQ(finished.size() + canceled.size(), 1);
        return task.state();
    }

    // Files the replacements kept aside that are still there.
    QStringList keptVersions() const
    {
        QStringList kept;
        // Hidden and system entries are included, so no ".vn3-kept" file left beside a replacement
        // can escape the walk.
        QDirIterator it(m_config.m_installDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.contains(".vn3-kept"))
                kept << path;
        }
        return kept;
    }

    QTemporaryDir m_root;
    Configuration m_config;
    QStringList m_messages;
};

TEST_F(ReplaceFixture, EveryKindOfEntryEndsInPlaceWithItsDigest)
{
    QList<ReplaceEntry> list = fullList();
    const QFile::Permissions progPermissions = QFile::permissions(install("bin/prog"));
    // The list has weight 0.4, so at its end its progress equals that weight.
    FileReplaceListTaskSpecification task(&list, &m_config, nullptr, 0.4);
    EXPECT_EQ(run(task), TaskSpecification::FINISHED);
    EXPECT_DOUBLE_EQ(task.progress(), 0.4);

    EXPECT_EQ(readBytes(install("update")), kNewUpdater);
    EXPECT_EQ(readBytes(install("data/readme.txt")), kNewReadme);
    EXPECT_EQ(readBytes(install("lib/libx.so.4")), kNewLib);
    EXPECT_EQ(readBytes(install("bin/prog")), kNewProg);
    EXPECT_EQ(readBytes(install("plugins/extra/x.so.6")), kPlugin);
    EXPECT_EQ(readBytes(install("share/theme")), kTheme);
    // The pre-patch copy stays in the temporary directory.
    EXPECT_EQ(readBytes(temp("bin/prog_old")), kOldProg);

    // The updater and the library gain the execute bit from their names; the plugin's ".so.6" and
    // the readme do not, as in the FileReplacePermissions table.
    EXPECT_TRUE(isExecutable(install("update")));
    EXPECT_TRUE(isExecutable(install("lib/libx.so.4")));
    EXPECT_FALSE(isExecutable(install("plugins/extra/x.so.6")));
    EXPECT_FALSE(isExecutable(install("data/readme.txt")));
    // A replaced file keeps the installed version's permissions.
    EXPECT_EQ(QFile::permissions(install("bin/prog")), progPermissions);

    // A successful run leaves no kept copies beside the replaced files.
    EXPECT_TRUE(keptVersions().isEmpty()) << keptVersions().join(", ").toStdString();
    EXPECT_EQ(m_messages.first(), "Starting file updates");
    EXPECT_TRUE(m_messages.contains("add/replace bin/prog.gz"));
    EXPECT_TRUE(m_messages.contains("Patching bin/prog"));
}

TEST_F(ReplaceFixture, EmptyListFinishesAtOnce)
{
    QList<ReplaceEntry> list;
    FileReplaceListTaskSpecification task(&list, &m_config, nullptr, 0.4);
    // With no entries the list builds no sub-tasks and emits only its start message.
    EXPECT_EQ(run(task), TaskSpecification::FINISHED);
    EXPECT_EQ(m_messages, QStringList{"Starting file updates"});
    EXPECT_TRUE(task.subtasks().isEmpty());
}

// Directory tasks take a tenth of the list, one per missing directory;
// the replacements share the rest.
TEST_F(ReplaceFixture, MissingDirectoriesTakeATenth)
{
    QList<ReplaceEntry> list;
    // lib exists in the install; the missing directories the five names need come to two directory
    // tasks, whatever the number of files in each.
    for (const QString name : {"new/b/x", "new/a", "new/b/y", "new/c", "lib/z"}) {
        ASSERT_TRUE(writeBytes(temp(name), "x"));
        list << plainEntry(name, "x");
    }
    FileReplaceListTaskSpecification task(&list, &m_config, nullptr, 1.0);
    EXPECT_EQ(run(task), TaskSpecification::FINISHED);
    const auto subtasks = task.subtasks();
    ASSERT_EQ(subtasks.size(), 7);
    // The directory tasks come first and split 0.1 between them, 0.05 each; the five replacements
    // split the remaining 0.9, 0.18 each.
    EXPECT_DOUBLE_EQ(subtasks.at(0)->weight(), 0.05);
    EXPECT_DOUBLE_EQ(subtasks.at(1)->weight(), 0.05);
    for (int i = 2; i < 7; ++i)
        EXPECT_DOUBLE_EQ(subtasks.at(i)->weight(), 0.9 / 5);
    EXPECT_DOUBLE_EQ(task.progress(), 1.0);
    EXPECT_EQ(readBytes(install("new/b/y")), "x");
}

// Every failure puts the install directory back exactly as it was: paths,
// modes and contents.
struct FailureRow
{
    // cancelAtThird cancels when the third entry's "add/replace" message arrives; expectedMessage
    // takes the install directory as %1, and nullptr skips the message check.
    const char *name;
    // Breaks the full list (its payloads already written) in one way.
    std::function<void(ReplaceFixture *, QList<ReplaceEntry> &)> breakIt;
    bool cancelAtThird;
    TaskSpecification::State expected;
    const char *expectedMessage;
};

// gtest prints a row through this, showing only its name.
std::ostream &operator<<(std::ostream &os, const FailureRow &row)
{
    return os << row.name;
}

// temp is protected in ReplaceFixture; the rows' lambdas get a ReplaceFixture pointer and cast it
// to this class to reach the public using.
class ReplaceFailure : public ReplaceFixture, public ::testing::WithParamInterface<FailureRow>
{
public:
    using ReplaceFixture::temp;
};

TEST_P(ReplaceFailure, LeavesTheInstallDirectoryAsItWas)
{
    const FailureRow &row = GetParam();
    QList<ReplaceEntry> list = fullList();
    // The break runs after fullList has written every payload, so it can overwrite one or append
    // another.
    row.breakIt(this, list);
    // Taken after the break and before the run, so only the list's own changes can show up as
    // differences.
    const vntest::TreeSnapshot before = vntest::snapshotTree(m_config.m_installDir);

    FileReplaceListTaskSpecification task(&list, &m_config, nullptr, 0.4);
    // The third entry is "lib/libx.so.4._lzma2_", so the cancel arrives while the replacements are
    // under way.
    const QString third = "add/replace " + list.at(2).name;
    const auto state = run(task, [&](const QString &text) {
        // The cancel is posted with a zero timer, so it runs from the event loop after the message
        // handler returns, not inside the signal's emission.
        if (row.cancelAtThird && text == third)
            QTimer::singleShot(0, &task, [&task] { task.cancel(); });
    });
    EXPECT_EQ(state, row.expected);
    EXPECT_EQ(vntest::treeDifferences(before, vntest::snapshotTree(m_config.m_installDir)), "");
    // Every row, the cancel included, announces the rollback.
    EXPECT_TRUE(m_messages.contains("rolling back file updates"));
    if (row.expectedMessage) {
        EXPECT_TRUE(m_messages.contains(QString(row.expectedMessage).arg(m_config.m_installDir)))
            << m_messages.join("\n").toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, ReplaceFailure,
    ::testing::Values(
        // The container restores, but not to the file the description names.
        FailureRow{"BadPayload",
                   [](ReplaceFixture *f, QList<ReplaceEntry> &) {
                       // The container unpacks, but to content whose digest is not the entry's;
                       // the message names the ".vn3-new" side file the new version was written
                       // to.
                       ASSERT_TRUE(vntest::writeContainerFile(static_cast<ReplaceFailure *>(f)->temp(
                                                                  "lib/libx.so.4._lzma2_"),
                                                              "something else"));
                   },
                   false, TaskSpecification::FAILED, "Signature check failed for %1/lib/libx.so.4.vn3-new"},
        FailureRow{"BadPlainDownload",
                   [](ReplaceFixture *f, QList<ReplaceEntry> &) {
                       // The plain download is swapped for other bytes, and its checksum no longer
                       // matches.
                       writeBytes(static_cast<ReplaceFailure *>(f)->temp("update"), "substituted");
                   },
                   false, TaskSpecification::FAILED, "Signature check failed for %1/update.vn3-new"},
        FailureRow{"FailedPatch",
                   [](ReplaceFixture *f, QList<ReplaceEntry> &) {
                       // The patch file holds no patch, so the patched program cannot be built; no
                       // particular message is checked.
                       writeBytes(static_cast<ReplaceFailure *>(f)->temp("bin/prog_patch_"), "not a patch");
                   },
                   false, TaskSpecification::FAILED, nullptr},
        // Two replacements run at a time, so the last one starts only after
        // an earlier one has finished; the new plugin directory goes too.
        FailureRow{"LastFailsAfterOthersFinished",
                   [](ReplaceFixture *f, QList<ReplaceEntry> &list) {
                       // The entry's digest describes "never made", so whatever comes out of the
                       // empty "late.gz" fails the check of late.txt, and it is appended last.
                       writeBytes(static_cast<ReplaceFailure *>(f)->temp("late.gz"), "");
                       list.append(packedEntry("late.gz", "late.txt", "never made"));
                   },
                   false, TaskSpecification::FAILED, "Signature check failed for %1/late.txt.vn3-new"},
        FailureRow{"CancelDuringReplacements", [](ReplaceFixture *, QList<ReplaceEntry> &) {}, true,
                   TaskSpecification::CANCELED, nullptr}),
    [](const ::testing::TestParamInfo<FailureRow> &info) { return info.param.name; });

// A new version is written and checked beside the installed one, which
// stays in place until the checked file replaces it in one rename: a run
// killed at any moment leaves a whole updater to start again.
TEST_F(ReplaceFixture, TheInstalledVersionStaysInPlaceUntilTheNewOneIsChecked)
{
    // The substituted updater payload fails its check; the handler reads the installed updater at
    // the moment the failure message is emitted.
    QList<ReplaceEntry> list = fullList();
    ASSERT_TRUE(writeBytes(temp("update"), "substituted"));
    QByteArray atTheCheck;
    bool executable = false;
    FileReplaceListTaskSpecification task(&list, &m_config, nullptr, 0.4);
    EXPECT_EQ(run(task,
                  [&](const QString &text) {
                      if (!text.startsWith("Signature check failed"))
                          return;
                      atTheCheck = readBytes(install("update"));
                      executable = QFileInfo(install("update")).isExecutable();
                  }),
              TaskSpecification::FAILED);
    // At the check the installed file still held the old bytes and its execute bit.
    EXPECT_EQ(atTheCheck, kOldUpdater);
    EXPECT_TRUE(executable);
    EXPECT_EQ(readBytes(install("update")), kOldUpdater);
}

// The unpacker follows the text after the download's last ".".
TEST_F(ReplaceFixture, ContainerOnlyForTheExactSuffix)
{
    const QByteArray content = "restored";
    QList<ReplaceEntry> list;
    // Gzip streams under names that merely look like containers.
    vntest::writeGzipFile(temp("a_lzma2_"), content);
    // No dot at all before "_lzma2_", so this gzip stream is unpacked as gzip.
    list << packedEntry("a_lzma2_", "a", content);
    vntest::writeGzipFile(temp("b._LZMA2_"), content);
    // The suffix differs only in case, which also does not select the container.
    list << packedEntry("b._LZMA2_", "b", content);
    vntest::writeContainerFile(temp("c._lzma2_"), content);
    // Only the exact "._lzma2_" suffix selects the container format.
    list << packedEntry("c._lzma2_", "c", content);
    FileReplaceListTaskSpecification task(&list, &m_config, nullptr, 1.0);
    EXPECT_EQ(run(task), TaskSpecification::FINISHED) << m_messages.join("\n").toStdString();
    for (const char *name : {"a", "b", "c"})
        EXPECT_EQ(readBytes(install(name)), content) << name;
}

// Composites that build their sub-tasks in execute end again when executed
// after a reset.
TEST_F(ReplaceFixture, ResetThenExecuteRunsToTheEndAgain)
{
    QList<ReplaceEntry> list;
    ASSERT_TRUE(writeBytes(temp("update"), kNewUpdater));
    list << plainEntry("update", kNewUpdater);
    ASSERT_TRUE(vntest::writeGzipFile(temp("data/readme.txt.gz"), kNewReadme));
    list << packedEntry("data/readme.txt.gz", "data/readme.txt", kNewReadme);
    const struct {
        const char *name;
        std::function<TaskSpecification *(QObject *)> make;
    } rows[] = {
        {"replace list", [&](QObject *p) { return new FileReplaceListTaskSpecification(&list, &m_config, p, 1.0); }},
        {"replace",
         [&](QObject *p) { return new FileReplaceTaskSpecification(list.at(0), nullptr, &m_config, p, 1.0); }},
        {"updater file", [&](QObject *p) { return new UpdaterFileTaskSpecification(list.at(1), &m_config, p, 1.0); }},
    };
    for (const auto &row : rows) {
        QObject owner;
        // owner is the parent and dies at the end of each iteration, taking the task with it.
        TaskSpecification *task = row.make(&owner);
        // Round 0 runs the fresh task; round 1 resets it first and must reach FINISHED again.
        for (int round = 0; round < 2; ++round) {
            if (round > 0)
                task->reset();
            QSignalSpy finished(task, &TaskSpecification::finished);
            task->execute();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, kWaitMs)) << row.name << " " << round;
            EXPECT_EQ(task->state(), TaskSpecification::FINISHED) << row.name << " " << round;
        }
    }
    EXPECT_EQ(readBytes(install("update")), kNewUpdater);
    // The updater-file task leaves the unpacked readme in the temporary directory, not in the
    // install.
    EXPECT_EQ(readBytes(temp("data/readme.txt")), kNewReadme);
}

// A name too long for "<name>.vn3-kept" and "<name>.vn3-new" is still
// replaced and still comes back when its list fails; another long name
// that starts alike in the same directory keeps apart from it.
TEST_F(ReplaceFixture, LongNamesAreReplacedAndUndone)
{
    const struct {
        const char *name;
        QString fileName;
    } rows[] = {
        {"LongestWithPlainSideNames", QString(243, QLatin1Char('a'))},
        {"OneByteLonger", QString(244, QLatin1Char('a'))},
        {"NewNameJustTooLong", QString(248, QLatin1Char('a'))},
        {"LongestName", QString(255, QLatin1Char('a'))},
        // 255 bytes each; a cut inside a character would name another file.
        {"TwoByteCharacters", QString(127, QChar(0xe9)) + QLatin1Char('x')},
        {"FourByteCharacters", QString::fromUtf8("\xf0\x9f\x98\x80").repeated(63) + QLatin1String("abc")},
    };
    // 127 two-byte characters plus "x" come to 255 bytes in UTF-8, and 63 four-byte characters
    // plus "abc" do too; the assertion stops the test when file names are encoded otherwise.
    ASSERT_EQ(QFile::encodeName(rows[4].fileName).size(), 255) << "file names are not UTF-8 here";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString dir = QStringLiteral("long/") + row.name + QLatin1Char('/');
        // The second name has the same length and differs only in its last character ('z'), so
        // shortening both the same way would collide.
        const QStringList names = {dir + row.fileName, dir + row.fileName.left(row.fileName.size() - 1) + 'z'};
        QList<ReplaceEntry> list;
        for (const QString &name : names) {
            ASSERT_TRUE(writeBytes(install(name), kOldReadme));
            ASSERT_TRUE(writeBytes(temp(name), kNewReadme));
            list << plainEntry(name, kNewReadme);
        }
        const vntest::TreeSnapshot before = vntest::snapshotTree(m_config.m_installDir);

        // late.gz makes the list fail after the long names were replaced, and the tree must then
        // equal its snapshot again.
        QList<ReplaceEntry> failing = list;
        ASSERT_TRUE(writeBytes(temp("late.gz"), ""));
        failing << packedEntry("late.gz", "late.txt", "never made");
        FileReplaceListTaskSpecification undone(&failing, &m_config, nullptr, 1.0);
        EXPECT_EQ(run(undone), TaskSpecification::FAILED);
        EXPECT_EQ(vntest::treeDifferences(before, vntest::snapshotTree(m_config.m_installDir)), "");

        FileReplaceListTaskSpecification task(&list, &m_config, nullptr, 1.0);
        EXPECT_EQ(run(task), TaskSpecification::FINISHED) << m_messages.join("\n").toStdString();
        for (const QString &name : names)
            EXPECT_EQ(readBytes(install(name)).toStdString(), kNewReadme.toStdString());
        // Exactly two entries remain in the directory: the replaced files, with no side files
        // beside them.
        EXPECT_EQ(QDir(install(dir)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);
    }
}

// The search for a name beside the installed file ends: when every name it
// may try is taken, or the path would reach the system calls cut at a NUL,
// the replacement fails before it writes anything, and the list puts back
// what the others did.
TEST_F(ReplaceFixture, NoFreeSideNameFailsTheReplacementAndChangesNothing)
{
    // Fills base, base.1 and onward through kMaxSideNames - 1, so every side name the search may
    // try is taken.
    const auto takeNames = [this](const QString &base) {
        for (int n = 0; n < InstalledFile::kMaxSideNames; ++n)
            ASSERT_TRUE(writeBytes(install(n == 0 ? base : base + '.' + QString::number(n)), "taken"));
    };
    const struct {
        const char *name;
        QString target;
        std::function<void()> prepare;
        QString failedPath; // below the install directory
    } rows[] = {
        {"AllKeptNamesTaken", "data/readme.txt", [&] { takeNames("data/readme.txt.vn3-kept"); },
         "data/readme.txt"},
        {"AllNewNamesTaken", "data/readme.txt", [&] { takeNames("data/readme.txt.vn3-new"); }, "data/readme.txt"},
        // Cut at the NUL, every name beside it would be "data", which is
        // there: the search once went on for ever.
        {"NulInTheName", QStringLiteral("data") + QChar(0) + QStringLiteral("x"), [] {},
         QStringLiteral("data") + QChar(0) + QStringLiteral("x")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own install directory, so the names one row takes cannot affect the
        // next.
        m_config.m_installDir = m_root.path() + "/" + row.name;
        ASSERT_TRUE(writeBytes(install("update"), kOldUpdater));
        ASSERT_TRUE(writeBytes(install("data/readme.txt"), kOldReadme));
        m_messages.clear();
        row.prepare();
        QList<ReplaceEntry> list;
        ASSERT_TRUE(writeBytes(temp("update"), kNewUpdater));
        list << plainEntry("update", kNewUpdater);
        ASSERT_TRUE(vntest::writeGzipFile(temp("readme.gz"), kNewReadme));
        list << packedEntry("readme.gz", row.target, kNewReadme);
        const vntest::TreeSnapshot before = vntest::snapshotTree(m_config.m_installDir);

        FileReplaceListTaskSpecification task(&list, &m_config, nullptr, 1.0);
        EXPECT_EQ(run(task), TaskSpecification::FAILED);
        // The failure message names the target as noFreeNameText formats it for the full install
        // path.
        EXPECT_TRUE(m_messages.contains(InstalledFile::noFreeNameText(install(row.failedPath))))
            << m_messages.join("\n").toStdString();
        EXPECT_EQ(vntest::treeDifferences(before, vntest::snapshotTree(m_config.m_installDir)), "");
    }
}

// The line that names what a replacement is about to do.
TEST_F(ReplaceFixture, ReplacementWritesItsDebugLine)
{
    QList<ReplaceEntry> list;
    ASSERT_TRUE(writeBytes(temp("update"), kNewUpdater));
    list << plainEntry("update", kNewUpdater);
    DebugCapture debug;
    FileReplaceListTaskSpecification task(&list, &m_config, nullptr, 1.0);
    EXPECT_EQ(run(task), TaskSpecification::FINISHED);
    // The debug line has two spaces between fields; a plain entry shows hasPatch false and an
    // empty patchFile.
    const QString line = QStringLiteral("FileReplaceTaskSpecification: spec: \"update\"  src: \"%1\"  dstFile: \"%2\"  "
                                        "hasPatch: false  patchFile: \"\"")
                             .arg(temp("update"), install("update"));
    EXPECT_TRUE(debug.lines().contains(line)) << debug.lines().join("\n").toStdString();
}

// Step one hands the new updater only the translation files that are files
// of the folder itself: a link there could hand over any file it reaches.
TEST_F(ReplaceFixture, SelfUpdateCopiesPlainTranslationFilesOnly)
{
    // m_clientUpdate 0 and the overridden application directory make the self-update task read its
    // translations from the install tree.
    m_config.m_clientUpdate = 0;
    Configuration::overrideApplicationDir(m_config.m_installDir);
    ASSERT_TRUE(writeBytes(install("translations/update_de.qm"), "de"));
    ASSERT_TRUE(writeBytes(m_root.path() + "/secret", "not for the updater"));
    // update_xx.qm links to a file outside the install, and update_fr.qm is a relative link to
    // update_de.qm; neither may be copied.
    ASSERT_TRUE(QFile::link(m_root.path() + "/secret", install("translations/update_xx.qm")));
    ASSERT_TRUE(QFile::link("update_de.qm", install("translations/update_fr.qm")));

    QList<ReplaceEntry> list;
    UpdateSelfUnzipTaskSpecification task(&list, &m_config, nullptr, 1.0);
    // Without a session to hand over the task fails, but copies them all
    // the same.
    QSignalSpy failed(&task, &TaskSpecification::canceled);
    task.execute();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !failed.isEmpty(); }, kWaitMs));
    // The override is cleared before the checks so that no later test sees this install directory.
    Configuration::overrideApplicationDir(QString());

    EXPECT_EQ(readBytes(temp("translations/update_de.qm")), "de");
    // Only the plain update_de.qm reaches the temporary directory; both links are left out.
    EXPECT_EQ(QDir(temp("translations"))
                  .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                  .join(", ")
                  .toStdString(),
              "update_de.qm");
}

TEST(FileReplacePermissions, ExecutableNamesAndLibrarySuffixes)
{
    QTemporaryDir dir;
    const struct {
        const char *name;
        bool executable;
    } rows[] = {
        {"update", true},       {"vn3client_linux_x86", true}, {"error_report", true}, {"libx.so", true},
        {"libx.so.4", true},    {"libx.so.5", true},           {"libx.so.6", false},   {"libx.so.4.1", false},
        {"lib.x.so", false},    {"libx.SO", false},            {"Update", false},      {"readme.txt", false},
    };
    for (const auto &row : rows) {
        const QString path = dir.path() + "/" + row.name;
        ASSERT_TRUE(writeBytes(path, "x"));
        // The execute bits are cleared first, so only setExecutablePermissions can set them.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        FileReplaceTaskSpecification::setExecutablePermissions(path);
        EXPECT_EQ(isExecutable(path), row.executable) << row.name;
    }
}

} // namespace

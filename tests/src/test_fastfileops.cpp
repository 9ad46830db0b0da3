/*
 * Tests the file tasks of an update (directory creation, single deletion, rename and list
 * deletion) by running each to its end on a temporary tree. Each test checks the task's final
 * state, the messages it emitted, the journal records it left and which paths exist afterwards.
 * The FastFileOps fixture gives every test its own temporary root and helpers that build files,
 * directories and symbolic links below it. DirCase and DeleteCase rows each drive one shared test
 * body. Journals are compared as "operation path" strings and then rolled back, and tree snapshots
 * around the target show that nothing beyond the intended paths changed.
 */
#include "configuration.h"
#include "debugcapture.h"
#include "dircreatetaskspecification.h"
#include "filebytes.h"
#include "filedeletelisttaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filerenametaskspecification.h"
#include "rollback.h"
#include "taskrun.h"
#include "installsnapshot.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Passed to vntest::runToEnd as the wait limit for every task in this file.
constexpr int kWaitMs = 5000;

// Each test gets its own QTemporaryDir, so paths never collide between tests, and the tree is
// removed when the fixture is destroyed.
class FastFileOps : public ::testing::Test
{
public:
    // The ASSERT stops the test when no temporary directory could be made; root keeps a copy of
    // its path so the helpers can build paths from it.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        root = m_dir.path();
    }

    // Joins with a plain "/" and no normalisation, so "a/b/" keeps its trailing slash, which the
    // trailing_slash row relies on.
    QString path(const QString &name) const { return root + "/" + name; }
    // An ASSERT inside a void helper returns only from the helper, so the calling test goes on
    // after a failed write, with that failure already recorded.
    void write(const QString &name, const QByteArray &content = "x")
    {
        ASSERT_TRUE(vntest::writeBytes(path(name), content));
    }
    // Creates every missing level at once, e.g. "base/a/b/c" from an empty root.
    void mkpath(const QString &name) { ASSERT_TRUE(QDir(root).mkpath(name)); }
    void link(const QString &target, const QString &name) { ASSERT_TRUE(QFile::link(target, path(name))); }
    // QFileInfo::exists follows links and is false for a dangling one, so the isSymLink check also
    // counts a link whose target is gone as still present.
    bool exists(const QString &name) const { return QFileInfo::exists(path(name)) || QFileInfo(path(name)).isSymLink(); }

    // Flattens a journal in its own order, so comparing two lists checks both which records exist
    // and the order they were written in.
    static QStringList records(const RollbackDataList &journal)
    {
        QStringList out;
        for (const RollbackData &r : journal.records())
            out << QString("%1 %2").arg(r.operation()).arg(r.path());
        return out;
    }

    QString root;

private:
    QTemporaryDir m_dir;
};

// One DirCreate row: a setup run before the task, the directory to create, and the expected state,
// messages and journalled directories.
struct DirCase {
    const char *name;
    std::function<void(FastFileOps *)> setup;
    QString dir;                // relative to the root, except "dir" itself
    TaskSpecification::State state;
    QStringList messages;       // %1 is the root
    QStringList records;        // DIR_CREATE paths below the root
};

// gtest prints a parameter with PrintTo in its output; printing only the name keeps the
// std::function member out of it.
void PrintTo(const DirCase &c, std::ostream *os)
{
    *os << c.name;
}

class DirCreate : public FastFileOps, public ::testing::WithParamInterface<DirCase>
{
};

TEST_P(DirCreate, CreatesMissingParentsAndJournalsThemOutermostFirst)
{
    const DirCase &c = GetParam();
    if (c.setup)
        c.setup(this);
    RollbackDataList journal;
    // Every row here holds a '/', "./a" included, so each target is built below the root; a value
    // without one would be passed unchanged and resolved against the working directory.
    const QString target = c.dir.contains('/') ? path(c.dir) : c.dir;
    DirCreateTaskSpecification task(target, &journal, nullptr, 1.0);
    // runToEnd returns the messages the task emitted while it ran.
    const QStringList messages = vntest::runToEnd(&task, kWaitMs);
    EXPECT_EQ(task.state(), c.state);
    QStringList expectedMessages;
    for (const QString &m : c.messages)
        expectedMessages << m.arg(root);
    EXPECT_EQ(messages, expectedMessages);
    QStringList expectedRecords;
    for (const QString &r : c.records)
        expectedRecords << QString("%1 %2").arg(RollbackData::DIR_CREATE).arg(path(r));
    // Records come outermost first: from an existing "a", the target "a/b/c" gives "DIR_CREATE
    // <root>/a/b" and then "DIR_CREATE <root>/a/b/c".
    EXPECT_EQ(records(journal), expectedRecords);
    // Only a finished task must leave its target. In the failing row the file system refuses the
    // 300-character last component, while "a/b" has already been made.
    if (c.state == TaskSpecification::FINISHED) {
        EXPECT_TRUE(QFileInfo(target).isDir());
    }

    // Undoing the journal takes back exactly what was created.
    journal.rollback(nullptr);
    // Rollback removes every recorded directory, including the "a/b" that a failed run left
    // behind, so a partial creation can still be undone.
    for (const QString &r : c.records)
        EXPECT_FALSE(exists(r)) << r.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    , DirCreate,
    ::testing::Values(
        DirCase{"existing_dir_records_nothing", [](FastFileOps *t) { t->mkpath("a"); }, "./a",
                TaskSpecification::FINISHED, {}, {}},
        DirCase{"a_b_c_from_a", [](FastFileOps *t) { t->mkpath("a"); }, "a/b/c", TaskSpecification::FINISHED, {},
                {"a/b", "a/b/c"}},
        DirCase{"trailing_slash", [](FastFileOps *t) { t->mkpath("a"); }, "a/b/", TaskSpecification::FINISHED, {},
                {"a/b"}},
        // The parents made before the failure stay, each in the journal.
        DirCase{"last_component_fails_after_parents", [](FastFileOps *t) { t->mkpath("a"); },
                "a/b/" + QString(300, 'n'), TaskSpecification::FAILED,
                {"unable to create dir %1/a/b/" + QString(300, 'n')}, {"a/b"}}),
    [](const ::testing::TestParamInfo<DirCase> &info) { return std::string(info.param.name); });

// One FileDelete row. mustSucceed decides whether a target that cannot be deleted fails the task,
// recursive selects tree deletion, debugLine is the one debug line expected, and gone and kept are
// paths below "base".
struct DeleteCase {
    const char *name;
    std::function<void(FastFileOps *)> setup;
    QString target;
    bool mustSucceed;
    bool recursive;
    TaskSpecification::State state;
    QStringList messages; // %1 is the root
    QString debugLine;    // %1 is the quoted path
    QStringList gone;
    QStringList kept;
};

void PrintTo(const DeleteCase &c, std::ostream *os)
{
    *os << c.name;
}

class FileDelete : public FastFileOps, public ::testing::WithParamInterface<DeleteCase>
{
};

// "base" stands for the install directory: the walk up from an emptied
// directory stops below it.
TEST_P(FileDelete, DeletesWithoutFollowingLinksOrLeavingTheBase)
{
    const DeleteCase &c = GetParam();
    // "outside" lies beside "base" and holds a file, so any deletion that follows a link out of
    // base changes its snapshot.
    mkpath("base");
    mkpath("outside/dir");
    write("outside/dir/precious");
    const auto outsideBefore = vntest::snapshotTree(path("outside"));
    if (c.setup)
        c.setup(this);

    // The last argument, path("base"), is the boundary: emptied parents are removed upward, but
    // the walk stops below it.
    FileDeleteTaskSpecification task(c.mustSucceed, path("base/" + c.target), c.recursive, nullptr, 1.0,
                                     path("base"));
    QStringList messages;
    QStringList debugLines;
    {
        // The capture lives only inside the braces, so it collects the task's debug output and
        // nothing from the checks that follow.
        DebugCapture debug;
        messages = vntest::runToEnd(&task, kWaitMs);
        debugLines = debug.lines();
    }

    EXPECT_EQ(task.state(), c.state);
    QStringList expected;
    for (const QString &m : c.messages)
        expected << m.arg(root);
    EXPECT_EQ(messages, expected);
    // Exactly one debug line, with the path in quotes, e.g. "Deleted file \"<root>/base/f\" true"
    // for the "file" row.
    EXPECT_EQ(debugLines, QStringList{c.debugLine.arg("\"" + path("base/" + c.target) + "\"")});
    for (const QString &g : c.gone)
        EXPECT_FALSE(exists("base/" + g)) << g.toStdString();
    for (const QString &k : c.kept)
        EXPECT_TRUE(exists("base/" + k)) << k.toStdString();
    // base stays a directory even when emptied parents are removed right up to it, as "a" is in
    // emptied_parents_go_up_to_the_base.
    EXPECT_TRUE(QFileInfo(path("base")).isDir());
    EXPECT_EQ(vntest::treeDifferences(outsideBefore, vntest::snapshotTree(path("outside"))), "");
}

INSTANTIATE_TEST_SUITE_P(
    , FileDelete,
    ::testing::Values(
        DeleteCase{"file", [](FastFileOps *t) { t->write("base/f"); }, "f", true, false, TaskSpecification::FINISHED,
                   {}, "Deleted file %1 true", {"f"}, {}},
        DeleteCase{"missing_file_may_fail", nullptr, "f", false, false, TaskSpecification::FINISHED, {},
                   "Deleted file %1 false", {}, {}},
        DeleteCase{"missing_file_must_succeed", nullptr, "f", true, false, TaskSpecification::FAILED,
                   {"Could not delete '%1/base/f'"}, "Deleted file %1 false", {}, {}},
        DeleteCase{"full_dir_not_recursive_stays",
                   [](FastFileOps *t) {
                       // A non-recursive delete leaves a full directory in place, and because
                       // mustSucceed is false the task still finishes; the debug line ends in
                       // false.
                       t->mkpath("base/d");
                       t->write("base/d/f");
                   },
                   "d", false, false, TaskSpecification::FINISHED, {}, "Deleted directory %1 false", {}, {"d/f"}},
        DeleteCase{"emptied_parents_go_up_to_the_base",
                   [](FastFileOps *t) { t->mkpath("base/a/b/c"); }, "a/b/c", true, false,
                   TaskSpecification::FINISHED, {}, "Deleted directory %1 true", {"a"}, {}},
        DeleteCase{"parent_with_other_content_stays",
                   [](FastFileOps *t) {
                       // "a/b" is emptied and goes, but "a" stays because it still holds "other".
                       t->mkpath("base/a/b/c");
                       t->write("base/a/other");
                   },
                   "a/b/c", true, false, TaskSpecification::FINISHED, {}, "Deleted directory %1 true", {"a/b"},
                   {"a/other"}},
        DeleteCase{"recursive_tree_with_links_out",
                   [](FastFileOps *t) {
                       // "escape" points into outside/dir and "dangling" at a missing path; the
                       // whole tree, links included, goes while outside/dir/precious is unchanged.
                       t->mkpath("base/tree/sub");
                       t->write("base/tree/sub/f");
                       t->write("base/tree/.hidden");
                       t->link(t->path("outside/dir"), "base/tree/sub/escape");
                       t->link(t->path("outside/missing"), "base/tree/dangling");
                   },
                   "tree", true, true, TaskSpecification::FINISHED, {}, "Recursively deleted directory %1 true",
                   {"tree"}, {}},
        DeleteCase{"recursive_on_a_link_to_outside_removes_the_link",
                   [](FastFileOps *t) { t->link(t->path("outside/dir"), "base/outlink"); }, "outlink", true, true,
                   TaskSpecification::FINISHED, {}, "Deleted file %1 true", {"outlink"}, {}}),
    [](const ::testing::TestParamInfo<DeleteCase> &info) { return std::string(info.param.name); });

// A path cut at its NUL would name the directory before it: an empty one
// would go, and a recursive deletion would descend into it without end.
TEST_F(FastFileOps, DeletingANameWithNulTouchesNothing)
{
    // One empty and one full directory; a name cut at its NUL would reach one of them.
    mkpath("base/empty");
    mkpath("base/full/sub");
    write("base/full/sub/f");
    const auto before = vntest::snapshotTree(path("base"));
    // Four runs: each mode against each directory, every one expected to fail with the quoted path
    // and leave the tree as it was.
    for (const bool recursive : {false, true}) {
        for (const char *dir : {"empty", "full"}) {
            const QString target = path("base/") + dir + QChar(0);
            FileDeleteTaskSpecification task(true, target, recursive, nullptr, 1.0, path("base"));
            EXPECT_EQ(vntest::runToEnd(&task, kWaitMs), QStringList{"Could not delete '" + target + "'"});
            EXPECT_EQ(task.state(), TaskSpecification::FAILED);
        }
    }
    EXPECT_EQ(vntest::treeDifferences(before, vntest::snapshotTree(path("base"))), "");
}

// Without a boundary the walk up is rmpath's: it removes the emptied
// components of the path as given and nothing above a relative path.
TEST_F(FastFileOps, WithoutABoundaryARelativePathKeepsTheWorkingDirectory)
{
    // The working directory moves to "work" so the relative "a/b" resolves there, and is restored
    // straight after the run so later tests start where they expect.
    mkpath("work/a/b");
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(path("work")));
    // This constructor takes no boundary, so the walk up is rmpath's: after a/b, the emptied "a"
    // goes too, and "work" stays because it is not part of the given path.
    FileDeleteTaskSpecification task(true, "a/b", false, nullptr, 1.0);
    vntest::runToEnd(&task, kWaitMs);
    QDir::setCurrent(before);

    EXPECT_EQ(task.state(), TaskSpecification::FINISHED);
    EXPECT_FALSE(exists("work/a"));
    EXPECT_TRUE(QFileInfo(path("work")).isDir());
}

TEST_F(FastFileOps, RenameJournalsAndNeverOverwrites)
{
    write("from", "moved");
    write("taken", "installed");
    RollbackDataList journal;

    // Renaming onto an existing file fails with a message and journals nothing; the installed
    // "taken" is left in place.
    FileRenameTaskSpecification onto(path("from"), path("taken"), &journal, nullptr, 1.0);
    EXPECT_EQ(vntest::runToEnd(&onto, kWaitMs),
              QStringList{QString("Could not rename '%1/from' to '%1/taken'").arg(root)});
    EXPECT_EQ(onto.state(), TaskSpecification::FAILED);
    EXPECT_TRUE(journal.isEmpty());

    // A missing directory of the new name is made first (one level).
    FileRenameTaskSpecification aside(path("from"), path("newdir/to"), &journal, nullptr, 1.0);
    EXPECT_TRUE(vntest::runToEnd(&aside, kWaitMs).isEmpty());
    EXPECT_EQ(aside.state(), TaskSpecification::FINISHED);
    // The single FILE_RENAME record holds both the source and the new path, which is what lets
    // rollback move the file back.
    ASSERT_EQ(journal.size(), 1);
    EXPECT_EQ(journal.records().at(0).operation(), RollbackData::FILE_RENAME);
    EXPECT_EQ(journal.records().at(0).sourcePath(), path("from"));
    EXPECT_EQ(journal.records().at(0).path(), path("newdir/to"));
    EXPECT_TRUE(journal.rollback(nullptr));
    EXPECT_TRUE(exists("from"));
    EXPECT_FALSE(exists("newdir/to"));
}

// Entries are resolved against config.m_installDir, set to "<root>/install"; the directory itself
// is made by each test that needs it.
class DeleteList : public FastFileOps
{
public:
    void SetUp() override
    {
        FastFileOps::SetUp();
        config.m_installDir = path("install");
    }

    Configuration config;
};

// Every hostile name is refused and reported by name; nothing outside the
// install directory, nor the directory itself, changes.
TEST_F(DeleteList, HostileEntriesLeaveEverythingOutsideAlone)
{
    // Two links reach "outside" from inside the install, and "x" sits beside the install
    // directory; any entry that escapes would change the snapshot.
    mkpath("install/a/b/c");
    mkpath("install/tree");
    write("install/tree/f");
    link(path("outside"), "install/tree/escape");
    link(path("outside"), "install/outlink");
    write("install/keep");
    mkpath("outside/dir");
    write("outside/dir/precious");
    write("x", "beside the install directory");
    const auto before = vntest::snapshotTree(root);

    // Ten entries: the first eight are refused, each naming its path in a message, and only "tree"
    // and "a/b/c" are deleted.
    const QList<DeleteEntry> entries = {
        {path("outside/dir/precious"), false},
        {"..", true},
        {"a/../../x", false},
        {".", true},
        {"", true},
        {"outlink", true},
        {"outlink/dir", true},
        {QString("tree") + QChar(0), true},
        {"tree", true},
        {"a/b/c", false},
    };
    FileDeleteListTaskSpecification list(&entries, &config, nullptr, 1.0);
    const QStringList messages = vntest::runToEnd(&list, kWaitMs);
    EXPECT_EQ(list.state(), TaskSpecification::FINISHED);
    EXPECT_DOUBLE_EQ(list.progress(), 1.0);

    // One start message plus one per refused entry.
    ASSERT_EQ(messages.size(), 9);
    EXPECT_EQ(messages.at(0), "Starting deleting files");
    // Message i+1 quotes entry i, so the refusals are reported in list order.
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(messages.at(i + 1).contains("'" + entries.at(i).path + "'")) << messages.at(i + 1).toStdString();
    }

    auto after = vntest::snapshotTree(root);
    auto expected = before;
    // Deleting "a/b/c" empties "a/b" and then "a", which both go up to the install directory;
    // "tree" goes with its "escape" link, and the link's target outside stays.
    for (const char *gone : {"install/a", "install/a/b", "install/a/b/c", "install/tree", "install/tree/f",
                                "install/tree/escape"})
        expected.remove(gone);
    EXPECT_EQ(vntest::treeDifferences(expected, after), "");
}

TEST_F(DeleteList, EmptyListFinishesAndResetRunsAgain)
{
    // An empty list emits only its start message and still finishes.
    const QList<DeleteEntry> none;
    FileDeleteListTaskSpecification list(&none, &config, nullptr, 1.0);
    EXPECT_EQ(vntest::runToEnd(&list, kWaitMs), QStringList{"Starting deleting files"});
    EXPECT_EQ(list.state(), TaskSpecification::FINISHED);

    mkpath("install");
    write("install/f");
    const QList<DeleteEntry> one = {{"f", false}};
    FileDeleteListTaskSpecification again(&one, &config, nullptr, 1.0);
    vntest::runToEnd(&again, kWaitMs);
    EXPECT_EQ(again.state(), TaskSpecification::FINISHED);
    // After reset the same entry runs again and deletes the recreated file, so a finished list can
    // be run a second time.
    again.reset();
    write("install/f");
    vntest::runToEnd(&again, kWaitMs);
    EXPECT_EQ(again.state(), TaskSpecification::FINISHED);
    EXPECT_FALSE(exists("install/f"));
}

} // namespace

/*
 * Tests RollbackDataList, a journal of file system changes (created directories, created files and
 * renames) that rollback() undoes newest first. Warnings go to a QObject through its message
 * signal. OwnerTask is that receiver, and a QSignalSpy collects what it emits; when the receiver
 * has no such signal, a message handler catches the debug lines printed instead. The tests cover
 * the undo order, a failing record between two good ones, a receiver without the signal or no
 * receiver at all, appending journals, and clearing without undoing. In every test shown, the
 * journal is empty after rollback, whether or not each step succeeded.
 */
#include "rollback.h"
#include "taskspecification.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Stands in for the task that runs the undo and receives its warnings.
class OwnerTask : public TaskSpecification
{
public:
    OwnerTask()
        : TaskSpecification(nullptr, 1.0)
    {
    }
    // Does nothing; the tests use only the message signal.
    void execute() override {}
};

// Kept global because a Qt message handler is a plain function pointer and cannot capture state.
QStringList g_debugLines;

void captureDebug(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // Only debug messages are collected, which is where a receiver without the signal sends its
    // warnings.
    if (type == QtDebugMsg)
        g_debugLines << text;
}

class Rollback : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        root = m_dir.path();
    }

    QString path(const QString &name) const { return root + "/" + name; }
    // Returns true only if the file opened and all of its content was written.
    bool write(const QString &name, const QByteArray &content = "x")
    {
        QFile f(path(name));
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
    }
    QByteArray read(const QString &name)
    {
        QFile f(path(name));
        // Returns an empty array when the file cannot be opened.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    bool exists(const QString &name) const { return QFileInfo::exists(path(name)); }

    // Collects the first argument of each emitted message signal as text.
    static QStringList texts(const QSignalSpy &spy)
    {
        QStringList out;
        for (const auto &args : spy)
            out << args.at(0).toString();
        return out;
    }

    QString root;

private:
    QTemporaryDir m_dir;
};

TEST_F(Rollback, UndoesNewestFirstAndEndsEmpty)
{
    // An update created a directory, wrote a file into it, and renamed an
    // installed file aside.
    ASSERT_TRUE(QDir(root).mkdir("new"));
    ASSERT_TRUE(write("new/file"));
    ASSERT_TRUE(write("moved", "installed"));
    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::DIR_CREATE, path("new")));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("new/file")));
    // With two paths, the first is the source and the second is the path: installed was renamed to
    // moved, and undoing renames moved back to installed.
    journal.append(RollbackData(RollbackData::FILE_RENAME, path("installed"), path("moved")));

    OwnerTask owner;
    QSignalSpy messages(&owner, &TaskSpecification::message);
    // The directory can only go once the file in it has gone, so success
    // shows the order.
    EXPECT_TRUE(journal.rollback(&owner));
    EXPECT_TRUE(journal.isEmpty());
    // A fully successful undo emits no warnings.
    EXPECT_EQ(messages.count(), 0);
    EXPECT_FALSE(exists("new"));
    EXPECT_FALSE(exists("moved"));
    EXPECT_EQ(read("installed"), QByteArray("installed"));

    // A second undo finds nothing left to do.
    EXPECT_TRUE(journal.rollback(&owner));
    EXPECT_EQ(messages.count(), 0);
}

struct FailureCase {
    const char *name;
    // Prepares the file system and returns the failing record.
    std::function<RollbackData(Rollback *)> setup;
    QString warning; // %1 is the temporary directory
    // Optional extra checks on what the failed step left behind.
    std::function<void(Rollback *)> check;
};

class RollbackFailure : public Rollback, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(RollbackFailure, ReportsTheFailureByNameAndGoesOn)
{
    ASSERT_TRUE(write("before"));
    ASSERT_TRUE(write("after"));
    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("before")));
    // The failing record sits between two good ones, so both of those being removed shows that the
    // undo goes on past a failure.
    journal.append(GetParam().setup(this));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("after")));

    OwnerTask owner;
    QSignalSpy messages(&owner, &TaskSpecification::message);
    // Returns false when any step failed, and exactly one warning names the failed record.
    EXPECT_FALSE(journal.rollback(&owner));
    // QString::arg fills every %1, so both paths of the rename warning get root.
    EXPECT_EQ(texts(messages), QStringList{GetParam().warning.arg(root)});
    EXPECT_FALSE(exists("before"));
    EXPECT_FALSE(exists("after"));
    EXPECT_TRUE(journal.isEmpty());
    if (GetParam().check)
        GetParam().check(this);
}

INSTANTIATE_TEST_SUITE_P(
    , RollbackFailure,
    ::testing::Values(
        FailureCase{"created_file_already_gone",
                    [](Rollback *t) { return RollbackData(RollbackData::FILE_CREATE, t->path("gone")); },
                    "warning: rollback create file %1/gone failed",
                    {}},
        FailureCase{"created_dir_not_empty",
                    [](Rollback *t) {
                        QDir(t->root).mkdir("dir");
                        t->write("dir/kept");
                        // Removing the directory fails because it still holds kept, and kept
                        // stays.
                        return RollbackData(RollbackData::DIR_CREATE, t->path("dir"));
                    },
                    "warning: rollback create dir %1/dir failed",
                    [](Rollback *t) { EXPECT_TRUE(t->exists("dir/kept")); }},
        FailureCase{"rename_back_onto_existing_file",
                    [](Rollback *t) {
                        // A newer file already holds the old name, and undoing the rename must not
                        // overwrite it; both files keep their content.
                        t->write("old", "newer file under the old name");
                        t->write("new", "renamed file");
                        return RollbackData(RollbackData::FILE_RENAME, t->path("old"), t->path("new"));
                    },
                    "warning: rollback rename %1/old to %1/new failed",
                    [](Rollback *t) {
                        auto *f = t;
                        EXPECT_EQ(f->read("old"), QByteArray("newer file under the old name"));
                        EXPECT_EQ(f->read("new"), QByteArray("renamed file"));
                    }}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST_F(Rollback, TargetsWithoutAMessageMethodOrNoTargetStillUndo)
{
    g_debugLines.clear();
    // Keeps the previous handler so that it can be put back once the checks are done.
    const QtMessageHandler previous = qInstallMessageHandler(captureDebug);
    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("missing")));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("missing2")));
    QObject plain;
    // The receiver has no message signal, yet the undo still runs; both files are missing, so it
    // returns false and prints one debug line per failure.
    EXPECT_FALSE(journal.rollback(&plain));
    const QString notFound = "Warning: message signal was not found in RollbackData::message";
    EXPECT_EQ(g_debugLines, QStringList({notFound, notFound}));

    g_debugLines.clear();
    ASSERT_TRUE(write("present"));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("missing")));
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("present")));
    // With no receiver, nothing is printed at all. present is still removed, and the missing file
    // still makes the result false.
    EXPECT_FALSE(journal.rollback(nullptr));
    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_debugLines.isEmpty());
    EXPECT_FALSE(exists("present"));
    EXPECT_TRUE(journal.isEmpty());
}

TEST_F(Rollback, AppendingAJournalKeepsBothOrdersAndTheSource)
{
    RollbackDataList parent;
    parent.append(RollbackData(RollbackData::DIR_CREATE, "a"));
    RollbackDataList child;
    child.append(RollbackData(RollbackData::FILE_RENAME, "b0", "b"));
    child.append(RollbackData(RollbackData::FILE_CREATE, "c"));
    // Appending copies the child's records in order after the parent's. Appending the parent to
    // itself doubles it to a, b, c, a, b, c, and the child is left unchanged.
    parent.append(child);
    parent.append(parent);

    QStringList paths;
    for (const RollbackData &r : parent.records())
        paths << r.path();
    EXPECT_EQ(paths, QStringList({"a", "b", "c", "a", "b", "c"}));
    EXPECT_EQ(parent.records().at(1).sourcePath(), QString("b0"));
    EXPECT_EQ(parent.records().at(1).operation(), RollbackData::FILE_RENAME);
    // A create record has an empty source path.
    EXPECT_TRUE(parent.records().at(2).sourcePath().isEmpty());
    ASSERT_EQ(child.size(), 2);
    EXPECT_EQ(child.records().at(0).path(), QString("b"));
}

TEST_F(Rollback, ClearDropsRecordsWithoutUndoing)
{
    ASSERT_TRUE(write("kept"));
    RollbackDataList journal;
    journal.append(RollbackData(RollbackData::FILE_CREATE, path("kept")));
    // clear() drops the records without undoing them, so the file stays and a later rollback has
    // nothing to do.
    journal.clear();
    EXPECT_TRUE(journal.isEmpty());
    EXPECT_TRUE(journal.rollback(nullptr));
    EXPECT_TRUE(exists("kept"));
}

} // namespace

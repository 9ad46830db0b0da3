/*
 * Tests ProcessTools: the argument list built for the new updater from a Configuration, and
 * starting either the updater or the client run script in an install directory. A shell recorder
 * script stands in for the started program. It writes its working directory and its NUL-ended
 * arguments to a record file, and waitForRecord polls for that file and parses it, so each test
 * compares exactly what the child received. Rows with blanks, quotes, shell characters and line
 * ends check that the texts pass unchanged. Failure rows check the start of the error text when
 * the program is missing or cannot be executed.
 */
#include "processtools.h"

#include "configuration.h"
#include "filebytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// What a started program saw: its working directory and its arguments.
struct Recorded {
    QString workingDir;
    QStringList arguments;
};

// A script that records its working directory and arguments (each ended by
// a NUL, so blanks, quotes and line ends stay visible) into recordPath,
// written under a temporary name and renamed when complete.
void writeRecorder(const QString &path, const QString &recordPath)
{
    // The record path lies directly in m_root, not inside the directory with quotes in its name,
    // so it can be spliced into the script between single quotes.
    const QByteArray record = QFile::encodeName(recordPath);
    ASSERT_TRUE(vntest::writeBytes(path, "#!/bin/sh\n"
                                         "{ pwd; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > '"
                                             + record + ".part' && mv '" + record + ".part' '" + record + "'\n"));
    // The script is run directly, so it needs the owner's execute bit.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

bool waitForRecord(const QString &recordPath, Recorded *out)
{
    QFile file(recordPath);
    // Polls for up to 10000 ms in 20 ms steps. The script renames the finished record into place,
    // so once the file exists it is complete.
    for (int waited = 0; !file.exists() && waited < 10000; waited += 20)
        QTest::qWait(20);
    // Fails when the record never appeared.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    // The text before the first newline is what pwd printed.
    const int lineEnd = bytes.indexOf('\n');
    out->workingDir = QFile::decodeName(bytes.left(lineEnd));
    out->arguments.clear();
    // Every argument ends with a NUL, so the split leaves one empty part at the end, which the
    // loop skips. For example, "a\0b\0" splits into "a", "b" and "", which gives two arguments;
    // with no arguments the split gives [""] and the list stays empty.
    const QList<QByteArray> parts = bytes.mid(lineEnd + 1).split('\0');
    for (int i = 0; i + 1 < parts.size(); ++i)
        out->arguments << QString::fromUtf8(parts[i]);
    return true;
}

class ProcessToolsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // Blanks and quotes in the directory itself, too.
        m_dir = m_root.filePath("dir with \"quotes\" and 'more'");
        m_record = m_root.filePath("record");
        ASSERT_TRUE(QDir().mkpath(m_dir));
    }

    QTemporaryDir m_root;
    QString m_dir;
    QString m_record;
};

TEST_F(ProcessToolsTest, NewUpdaterGetsStepTwoArgumentsInItsDirectory)
{
    struct Row {
        const char *name;
        const char *versionString;
        const char *newsText;
        QStringList expected;
    };
    const Row rows[] = {
        {"empty_texts_four_arguments", "", "", {"--clientupdate", "client_linux_x86", "1500", "#"}},
        {"texts_unchanged",
         "7.2 \"beta\" it's",
         "<a href=\"https://x.example/?a=1&b=2\">News</a>\n$(touch pwned) `id` \\ *",
         {"--clientupdate", "client_linux_x86", "1500", "7.2 \"beta\" it's",
          "<a href=\"https://x.example/?a=1&b=2\">News</a>\n$(touch pwned) `id` \\ *"}},
    };
    writeRecorder(m_dir + "/update", m_record);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the previous row's record, so that waitForRecord waits for this row's own child.
        QFile::remove(m_record);
        Configuration config;
        config.m_versionNumber = 1500;
        config.m_versionString = QString::fromUtf8(row.versionString);
        config.m_newsText = QString::fromUtf8(row.newsText);
        const QStringList arguments = ProcessTools::clientUpdaterArguments(config);
        EXPECT_EQ(arguments, row.expected);

        QString error;
        ASSERT_TRUE(ProcessTools::startClientUpdater(m_dir, arguments, &error)) << error.toStdString();
        Recorded seen;
        ASSERT_TRUE(waitForRecord(m_record, &seen));
        EXPECT_EQ(seen.workingDir, m_dir);
        EXPECT_EQ(seen.arguments, row.expected);
    }
    // If no "pwned" file exists, the command substitution in the news text was never run by a
    // shell.
    EXPECT_FALSE(QFile::exists(m_dir + "/pwned"));
}

TEST_F(ProcessToolsTest, ClientRunScriptStartsWithoutArgumentsInInstallDir)
{
    // The recorder is written under the name that Configuration gives for the run script.
    writeRecorder(m_dir + "/" + Configuration::clientRunScriptName(), m_record);
    QString error;
    ASSERT_TRUE(ProcessTools::startVn3Client(m_dir, &error)) << error.toStdString();
    Recorded seen;
    ASSERT_TRUE(waitForRecord(m_record, &seen));
    EXPECT_EQ(seen.workingDir, m_dir);
    // The run script is started with no arguments at all.
    EXPECT_TRUE(seen.arguments.isEmpty());
}

TEST_F(ProcessToolsTest, FailedStartIsReported)
{
    struct Row {
        const char *name;
        const char *file;          // created in the directory, or nullptr
        bool executable;
        bool client;               // run script instead of the new updater
        const char *errorStart;
    };
    const Row rows[] = {
        {"no_new_updater", nullptr, false, false, "Failed to find"},
        {"no_run_script", nullptr, false, true, "Failed to find"},
        {"updater_not_executable", "update", false, false, "Failed to start"},
        {"run_script_not_executable", "vn3client_runscript.sh", false, true, "Failed to start"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        if (row.file) {
            ASSERT_TRUE(vntest::writeBytes(dir.filePath(row.file), "#!/bin/sh\ntouch started\n"));
        }
        QString error;
        const bool started = row.client ? ProcessTools::startVn3Client(dir.path(), &error)
                                        : ProcessTools::startClientUpdater(dir.path(), {"--clientupdate"}, &error);
        EXPECT_FALSE(started);
        EXPECT_TRUE(error.startsWith(row.errorStart)) << error.toStdString();
        // Leaves a child that did start 50 ms to touch "started" before the check.
        QTest::qWait(50);
        EXPECT_FALSE(QFile::exists(dir.filePath("started")));
    }
}

} // namespace

/*
 * Runs MainTaskSpecification end to end against a release published on the local HttpTestServer,
 * then checks the resulting files, messages and progress. MainTaskRun gives each test its own root
 * holding the install tree, a TMPDIR and the server's files; run() executes one task and collects
 * its messages, errors and progress. StepTwo installs a client and publishes a release with plain,
 * gzip, packed and patch entries plus deletions. Its tests check a full update, recovery after a
 * killed run, and that failures or a cancel leave the install tree unchanged. StepOne checks that
 * the new updater is assembled in the temporary directory with a session record, and that a wrong
 * digest or a missing session fails the run.
 */
#include "maintaskspecification.h"

#include "configuration.h"
#include "filebytes.h"
#include "savedvariable.h"
#include "httptestserver.h"
#include "installsnapshot.h"
#include "testrelease.h"
#include "testsigningkey.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>


using vntest::isExecutable;
using vntest::readBytes;
using vntest::writeBytes;

namespace {

// Upper bound on one whole run.
constexpr int kRunLimitMs = 60000;
constexpr int kVersion = 1234;

// Each old/new pair shares most of its bytes, so a patch between them has something to reuse;
// kUnchanged is published identical to the installed file.
const QByteArray kOldUpdater = "old updater";
const QByteArray kNewUpdater = "new updater, rebuilt";
const QByteArray kOldLib = QByteArray("library code ").repeated(50);
const QByteArray kNewLib = QByteArray("library code ").repeated(48) + "and more";
const QByteArray kOldReadme = "read me";
const QByteArray kNewReadme = "read me, now with more to read";
const QByteArray kOldProg = QByteArray("program text 0123456789 ").repeated(40);
const QByteArray kNewProg = QByteArray("program text 0123456789 ").repeated(39) + "changed end";
const QByteArray kPlugin = "a new plugin";
const QByteArray kUnchanged = "stays as it is";

// Adds the execute bits for owner, group and others and keeps the existing permissions.
void makeExecutable(const QString &path)
{
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
}

// A whole run against a release served on 127.0.0.1: the install tree, a
// temporary directory of this program's own kind and the session record
// live below one directory per test.
class MainTaskRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        vntest::TestSigningKey::instance();
        // TMPDIR points into the test root, so temporary files made through the system location
        // land below it.
        qputenv("TMPDIR", QFile::encodeName(m_root.path() + "/systemp"));
        QDir().mkpath(m_root.path() + "/systemp");
        m_installDir = m_root.path() + "/install";
        QDir().mkpath(m_installDir);
        // The install directory becomes the application directory; TearDown resets it with an
        // empty string.
        Configuration::overrideApplicationDir(m_installDir);

        ASSERT_TRUE(m_server.listen());
        m_server.setRoot(m_root.path() + "/server");
        // Static, so every task created in this test reaches this server.
        Configuration::s_channelBaseUrl = m_server.baseUrl();

        m_config.m_versionNumber = kVersion;
        m_config.m_streams = 6;
        m_config.m_installDir = m_installDir;
        // Creates the run's temporary directory; temp() resolves paths below it.
        ASSERT_TRUE(m_config.createTempDir());
    }

    void TearDown() override
    {
        // Undoes the application-directory override so the next test starts without it.
        Configuration::overrideApplicationDir(QString());
    }

    QString install(const QString &path) const { return m_installDir + "/" + path; }
    QString temp(const QString &path) const { return m_config.m_tempDir + "/" + path; }
    QString versionDir() const { return m_root.path() + "/server/" + QString::number(kVersion); }

    // Runs the main task to its end; onMessage sees every message.
    TaskSpecification::State run(const std::function<void(MainTaskSpecification &, const QString &)> &onMessage = {})
    {
        // The task lives on the stack. The lambdas capture it by reference and are disconnected
        // when it is destroyed at return.
        MainTaskSpecification task(&m_network, &m_config, nullptr, 1.0);
        QObject::connect(&task, &TaskSpecification::message, [&](const QString &text) {
            m_messages << text;
            if (onMessage)
                onMessage(task, text);
        });
        QObject::connect(&task, &TaskSpecification::error, [&](const QString &text) { m_errors << text; });
        QObject::connect(&task, &TaskSpecification::updateProgress, [&](double value) { m_progress << value; });
        bool ended = false;
        // Either finished or canceled ends the wait; the returned state tells which outcome it
        // was.
        QObject::connect(&task, &TaskSpecification::finished, [&] { ended = true; });
        QObject::connect(&task, &TaskSpecification::canceled, [&] { ended = true; });
        task.execute();
        // On timeout the message log is printed with the failed expectation.
        EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, kRunLimitMs)) << m_messages.join("\n").toStdString();
        m_finalProgress = task.progress();
        return task.state();
    }

    std::string log() const { return m_messages.join("\n").toStdString(); }

    // Declared first, so it is constructed before, and destroyed after, every other fixture
    // member.
    vntest::SavedVariable m_savedTmp{"TMPDIR"};
    QTemporaryDir m_root;
    QString m_installDir;
    HttpTestServer m_server;
    QNetworkAccessManager m_network;
    Configuration m_config;
    QStringList m_messages;
    QStringList m_errors;
    QList<double> m_progress;
    double m_finalProgress = 0;
};

// Step two over an installed client: one file of every kind, a new
// directory, an unchanged file and two deletions.
class StepTwo : public MainTaskRun
{
protected:
    void SetUp() override
    {
        MainTaskRun::SetUp();
        m_config.m_clientUpdate = 1;
        // The installed client: an executable updater, a library, a readme, a program, an
        // unchanged file, and one file and one nested directory meant to be deleted.
        ASSERT_TRUE(writeBytes(install("update"), kOldUpdater));
        makeExecutable(install("update"));
        ASSERT_TRUE(writeBytes(install("lib/libx.so.4"), kOldLib));
        ASSERT_TRUE(writeBytes(install("data/readme.txt"), kOldReadme));
        ASSERT_TRUE(writeBytes(install("bin/prog"), kOldProg));
        ASSERT_TRUE(writeBytes(install("unchanged.txt"), kUnchanged));
        ASSERT_TRUE(writeBytes(install("obsolete.txt"), "gone soon"));
        ASSERT_TRUE(writeBytes(install("olddir/inner/file"), "gone soon"));

        // The release: the updater plain, the readme gzipped, the library packed, the program both
        // gzipped and as a patch against kOldProg, a plugin in a new directory, and the unchanged
        // file.
        m_release.plain("client", "update", kNewUpdater);
        m_release.gzip("client", "data/readme.txt.gz", "data/readme.txt", kNewReadme);
        m_release.container("client", "lib/libx.so.4._lzma2_", "lib/libx.so.4", kNewLib);
        m_release.gzip("client", "bin/prog.gz", "bin/prog", kNewProg);
        m_release.patch("client", "bin/prog_patch_", "bin/prog", kOldProg, kNewProg);
        m_release.plain("client", "plugins/x.so.6", kPlugin);
        m_release.plain("client", "unchanged.txt", kUnchanged);
        // Two deletions; the second entry is passed true.
        m_release.remove("obsolete.txt", false);
        m_release.remove("olddir", true);
    }

    // Writes the release to the server with the client description signed by the test key.
    bool publish() { return m_release.publish(vntest::clientIniName(), vntest::signWithTestKey); }

    // Initialised from versionDir(), which reads m_root; base members are built before derived
    // ones, so m_root already exists.
    vntest::TestRelease m_release{versionDir()};
};

TEST_F(StepTwo, PutsEveryKindOfFileInPlaceAndFinishes)
{
    ASSERT_TRUE(publish());
    EXPECT_EQ(run(), TaskSpecification::FINISHED) << log();
    EXPECT_TRUE(m_errors.isEmpty()) << m_errors.join("\n").toStdString();
    EXPECT_EQ(m_messages.value(0), "Starting update process for client");

    EXPECT_EQ(readBytes(install("update")), kNewUpdater);
    EXPECT_EQ(readBytes(install("data/readme.txt")), kNewReadme);
    EXPECT_EQ(readBytes(install("lib/libx.so.4")), kNewLib);
    EXPECT_EQ(readBytes(install("bin/prog")), kNewProg);
    EXPECT_EQ(readBytes(install("plugins/x.so.6")), kPlugin);
    EXPECT_EQ(readBytes(install("unchanged.txt")), kUnchanged);
    // The updater and the library end executable, the plugin does not.
    EXPECT_TRUE(isExecutable(install("update")));
    EXPECT_TRUE(isExecutable(install("lib/libx.so.4")));
    EXPECT_FALSE(isExecutable(install("plugins/x.so.6")));

    EXPECT_FALSE(QFileInfo::exists(install("obsolete.txt")));
    EXPECT_FALSE(QFileInfo::exists(install("olddir")));

    // The patch travelled instead of the packed file; the unchanged file not at all.
    const QString base = "/" + QString::number(kVersion) + "/client/";
    // The installed program matches kOldProg, so only the patch is downloaded and the gzipped copy
    // is not.
    EXPECT_EQ(m_server.requestCount(base + "bin/prog_patch_"), 1);
    EXPECT_EQ(m_server.requestCount(base + "bin/prog.gz"), 0);
    EXPECT_EQ(m_server.requestCount(base + "unchanged.txt"), 0);

    ASSERT_FALSE(m_progress.isEmpty());
    EXPECT_DOUBLE_EQ(m_progress.last(), 1.0);
    EXPECT_DOUBLE_EQ(m_finalProgress, 1.0);
    // No reported value overshoots 1.
    for (double value : qAsConst(m_progress))
        EXPECT_LE(value, 1.0 + 1e-9);
}

// A step two killed during its replacements left installed versions aside,
// one new file checked and in place, one unchecked and one unfinished; the
// next run ends with exactly the new tree.
TEST_F(StepTwo, ARunAfterOneKilledDuringTheReplacementsEndsWithTheNewTree)
{
    ASSERT_TRUE(publish());
    // Recreates a killed run: the updater already replaced, with its old copy set aside as
    // .vn3-kept.
    ASSERT_TRUE(QFile::rename(install("update"), install("update.vn3-kept")));
    ASSERT_TRUE(writeBytes(install("update"), kNewUpdater));
    ASSERT_TRUE(QFile::rename(install("lib/libx.so.4"), install("lib/libx.so.4.vn3-kept")));
    // The library is in place, but with content that fails its check.
    ASSERT_TRUE(writeBytes(install("lib/libx.so.4"), "written, not yet checked"));
    ASSERT_TRUE(QFile::rename(install("bin/prog"), install("bin/prog.vn3-kept")));
    // The program's old copy is moved aside and only a partial file is left.
    ASSERT_TRUE(writeBytes(install("bin/.prog.part-5eed"), "half a program"));
    // The plugins directory already exists.
    ASSERT_TRUE(QDir().mkpath(install("plugins")));

    EXPECT_EQ(run(), TaskSpecification::FINISHED) << log();
    EXPECT_EQ(readBytes(install("update")), kNewUpdater);
    EXPECT_EQ(readBytes(install("bin/prog")), kNewProg);
    EXPECT_EQ(readBytes(install("lib/libx.so.4")), kNewLib);
    EXPECT_EQ(readBytes(install("plugins/x.so.6")), kPlugin);
    // The full path list: no .vn3-kept or partial files remain, and the deleted entries are gone.
    const QStringList paths = vntest::snapshotTree(m_installDir).keys();
    EXPECT_EQ(paths.join(" ").toStdString(), ". bin bin/prog data data/readme.txt lib lib/libx.so.4 plugins "
                                             "plugins/x.so.6 unchanged.txt update");
}

// Each failure leaves the install directory as it was before the run.
struct StepTwoFailure
{
    const char *name;
    // Spoils the release (already filled, not yet published) or the server.
    std::function<void(StepTwo *)> spoil;
    // When true, the run is cancelled after the third add/replace message.
    bool cancelDuringReplacements;
    TaskSpecification::State expected;
};

// gtest prints failing parameters with this, showing only the row name.
std::ostream &operator<<(std::ostream &os, const StepTwoFailure &row)
{
    return os << row.name;
}

class StepTwoFails : public StepTwo, public ::testing::WithParamInterface<StepTwoFailure>
{
public:
    // Public accessors, so the spoil lambdas, which get a StepTwo*, can reach the release and the
    // server after a cast.
    vntest::TestRelease &release() { return m_release; }
    HttpTestServer &server() { return m_server; }
};

TEST_P(StepTwoFails, LeavesTheInstallDirectoryAsItWas)
{
    const StepTwoFailure &row = GetParam();
    // Spoils before publishing, so that edits to the release end up in the signed description.
    row.spoil(this);
    ASSERT_TRUE(publish());
    // Snapshot to compare against once the run has ended.
    const vntest::TreeSnapshot before = vntest::snapshotTree(m_installDir);
    int replacements = 0;
    const auto state = run([&](MainTaskSpecification &task, const QString &text) {
        // Counts add/replace messages. On the third, the cancel is queued with a zero timer, so it
        // runs after this message handler returns, not inside it.
        if (row.cancelDuringReplacements && text.startsWith("add/replace ") && ++replacements == 3)
            QTimer::singleShot(0, &task, [&task] { task.cancel(); });
    });
    EXPECT_EQ(state, row.expected) << log();
    // An empty string means no difference between the two snapshots.
    EXPECT_EQ(vntest::treeDifferences(before, vntest::snapshotTree(m_installDir)), "") << log();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StepTwoFails,
    ::testing::Values(
        // A byte changed on the way: the download check stops the run.
        StepTwoFailure{"CorruptedDownload",
                       [](StepTwo *t) {
                           // Offset 20 of the packed library is altered in transit.
                           static_cast<StepTwoFails *>(t)->server().corruptByte(
                               "/" + QString::number(kVersion) + "/client/lib/libx.so.4._lzma2_", 20);
                       },
                       false, TaskSpecification::FAILED},
        // The download is what the description says, but it restores to
        // another file than the one described.
        StepTwoFailure{"PayloadRestoresToAnotherFile",
                       [](StepTwo *t) {
                           auto &release = static_cast<StepTwoFails *>(t)->release();
                           // A container whose content is "not the library", described as
                           // restoring to kNewLib at lib/libother.so.
                           ASSERT_TRUE(vntest::writeContainerFile(release.versionDir() + "/client/lib/other._lzma2_",
                                                                  "not the library"));
                           release.packedLine("client", "lib/other._lzma2_", "lib/libother.so", kNewLib);
                       },
                       false, TaskSpecification::FAILED},
        StepTwoFailure{"PatchThatFails",
                       [](StepTwo *t) {
                           auto &release = static_cast<StepTwoFails *>(t)->release();
                           // A patch file of junk, described as applying to the installed
                           // kOldProg.
                           release.putFile("client/bin/prog_patch_", "this is no patch at all");
                           release.patchLine("client", "bin/prog_patch_", "bin/prog", kOldProg);
                       },
                       false, TaskSpecification::FAILED},
        StepTwoFailure{"CancelDuringReplacements", [](StepTwo *) {}, true, TaskSpecification::CANCELED}),
    [](const ::testing::TestParamInfo<StepTwoFailure> &info) { return info.param.name; });

// Step one builds the new updater in the temporary directory and leaves the
// installation alone.
class StepOne : public MainTaskRun
{
protected:
    void SetUp() override
    {
        MainTaskRun::SetUp();
        // Step one: the updater is built and the client is left alone.
        m_config.m_clientUpdate = 0;
        ASSERT_TRUE(writeBytes(install("update"), kOldUpdater));
        makeExecutable(install("update"));
        // Translations of both kinds are installed; the run is expected to carry over only the
        // update_ ones.
        ASSERT_TRUE(writeBytes(install("lib/libupd.so"), kOldLib));
        ASSERT_TRUE(writeBytes(install("same.txt"), kUnchanged));
        ASSERT_TRUE(writeBytes(install("translations/update_de.qm"), "de"));
        ASSERT_TRUE(writeBytes(install("translations/update_fr.qm"), "fr"));
        ASSERT_TRUE(writeBytes(install("translations/client_de.qm"), "client de"));
        // Prepares the session record for this version that the run is to hand over.
        ASSERT_TRUE(UpdateIniData::modify(kVersion, m_config.m_tempDir, m_installDir, "update_linux_x86"));
        // A translation already in the temporary directory is kept.
        ASSERT_TRUE(writeBytes(temp("translations/update_fr.qm"), "kept"));
    }
};

TEST_F(StepOne, AssemblesTheNewUpdaterInTheTemporaryDirectory)
{
    vntest::TestRelease release(versionDir());
    release.container("updater", "update._lzma2_", "update", kNewUpdater);
    release.gzip("updater", "lib/libupd.so.gz", "lib/libupd.so", kNewLib);
    release.patch("updater", "lib/libupd.so_patch_", "lib/libupd.so", kOldLib, kNewLib);
    release.plain("updater", "same.txt", kUnchanged);
    release.plain("updater", "newfile.txt", kPlugin);
    // Step one never deletes.
    release.remove("same.txt", false);
    ASSERT_TRUE(release.publish(vntest::updaterIniName(), vntest::signWithTestKey));
    const vntest::TreeSnapshot installBefore = vntest::snapshotTree(m_installDir);

    EXPECT_EQ(run(), TaskSpecification::FINISHED) << log();
    EXPECT_EQ(m_messages.value(0), "Starting update process for updater");

    EXPECT_EQ(readBytes(temp("update")), kNewUpdater);
    EXPECT_TRUE(isExecutable(temp("update")));
    EXPECT_EQ(readBytes(temp("lib/libupd.so")), kNewLib);
    EXPECT_EQ(readBytes(temp("same.txt")), kUnchanged);
    EXPECT_EQ(readBytes(temp("newfile.txt")), kPlugin);

    // The session record beside the new updater names the version, the client type to update next,
    // and both directories.
    QSettings session(temp("update.ini"), QSettings::IniFormat);
    EXPECT_EQ(session.value("current/version").toInt(), kVersion);
    EXPECT_EQ(session.value("current/type").toString(), "client_linux_x86");
    EXPECT_EQ(session.value("current/dir").toString(), m_config.m_tempDir);
    EXPECT_EQ(session.value("current/vn3dir").toString(), m_installDir);

    // update_de is copied from the install, update_fr keeps its earlier content, and the client
    // translation is left out.
    EXPECT_EQ(readBytes(temp("translations/update_de.qm")), "de");
    EXPECT_EQ(readBytes(temp("translations/update_fr.qm")), "kept");
    EXPECT_FALSE(QFileInfo::exists(temp("translations/client_de.qm")));

    // The installation itself is untouched.
    EXPECT_EQ(vntest::treeDifferences(installBefore, vntest::snapshotTree(m_installDir)), "");
    EXPECT_DOUBLE_EQ(m_finalProgress, 1.0);
}

// Step one never ends looking finished when the new updater would not be
// the one described or could not continue the session.
struct StepOneFailure
{
    const char *name;
    std::function<void(StepOne *, vntest::TestRelease &)> spoil;
    const char *message; // among the messages; %1: the temporary directory
};

std::ostream &operator<<(std::ostream &os, const StepOneFailure &row)
{
    return os << row.name;
}

class StepOneFails : public StepOne, public ::testing::WithParamInterface<StepOneFailure>
{
public:
    using StepOne::install;
};

TEST_P(StepOneFails, EndsFailed)
{
    vntest::TestRelease release(versionDir());
    GetParam().spoil(this, release);
    ASSERT_TRUE(release.publish(vntest::updaterIniName(), vntest::signWithTestKey));

    EXPECT_EQ(run(), TaskSpecification::FAILED) << log();
    // %1 is filled with the temporary directory before searching the messages.
    EXPECT_TRUE(m_messages.contains(QString(GetParam().message).arg(m_config.m_tempDir))) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StepOneFails,
    ::testing::Values(
        StepOneFailure{"AssembledFileDiffersFromItsDigest",
                       [](StepOne *, vntest::TestRelease &release) {
                           // The packed updater holds other content while the description names
                           // kNewUpdater, so the check of the assembled file fails.
                           ASSERT_TRUE(vntest::writeContainerFile(release.versionDir() + "/updater/update._lzma2_",
                                                                  "a substituted updater"));
                           release.packedLine("updater", "update._lzma2_", "update", kNewUpdater);
                       },
                       "Signature check failed for %1/update"},
        // The session record beside the running updater is gone, so there is
        // none to hand over: the new updater would take its own directory for
        // the installation.
        StepOneFailure{"NoSessionToHandOver",
                       [](StepOne *t, vntest::TestRelease &release) {
                           release.container("updater", "update._lzma2_", "update", kNewUpdater);
                           // Removes the session record that SetUp prepared.
                           ASSERT_TRUE(QFile::remove(static_cast<StepOneFails *>(t)->install("update.ini")));
                       },
                       "Could not hand the session over to the new updater"}),
    [](const ::testing::TestParamInfo<StepOneFailure> &info) { return info.param.name; });

} // namespace

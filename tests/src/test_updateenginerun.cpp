// Whole runs of the engine with the real main task against a release that
// the test writes, signs and serves on 127.0.0.1.
#include "updateengine.h"

#include "configuration.h"
#include "filebytes.h"
#include "httptestserver.h"
#include "installsnapshot.h"
#include "savedvariable.h"
#include "testrelease.h"
#include "testsigningkey.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using vntest::readBytes;
using vntest::writeBytes;

namespace {

// Upper bound, in milliseconds, that runEngine waits for a run to end.
constexpr int kRunLimitMs = 60000;
// Used as the configuration's version, as the server directory of the release and in the "Previous
// update session for v. 1234 found" line.
constexpr int kVersion = 1234;

// What one run showed its owner.
struct RunResult {
    // Set only by updateFinished, so ended without finished means the run was cancelled or failed.
    bool finished = false;
    bool ended = false;
    QStringList messages;
    // Copied from the configuration after initialize, so it names the temporary directory the run
    // chose.
    QString tempDir;

    std::string log() const { return messages.join("\n").toStdString(); }
};

class EngineRun : public ::testing::Test
{
protected:
    // Every path the engine sees lies under m_root: the system temporary directory through TMPDIR,
    // the install directory, and the server's files.
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // Called ahead of any publish in the tests that signs with the test key.
        vntest::TestSigningKey::instance();
        m_systemTemp = m_root.path() + "/systemp";
        QDir().mkpath(m_systemTemp);
        qputenv("TMPDIR", QFile::encodeName(m_systemTemp));
        m_installDir = m_root.path() + "/install";
        QDir().mkpath(m_installDir);

        // The server must listen before baseUrl is read, and the static s_channelBaseUrl then
        // points every Configuration built later at it.
        ASSERT_TRUE(m_server.listen());
        m_server.setRoot(m_root.path() + "/server");
        Configuration::s_channelBaseUrl = m_server.baseUrl();
    }
    void TearDown() override
    {
        // The application-directory override is static, so it is cleared here to keep it from
        // leaking into later tests.
        Configuration::overrideApplicationDir(QString());
    }

    QString install(const QString &path) const { return m_installDir + "/" + path; }
    // The server root plus "/1234" is where releases are written, matching payloadUrlPath; for
    // example, payloadUrlPath("client", "data/b.txt") gives "/1234/client/data/b.txt".
    QString versionDir() const { return m_root.path() + "/server/" + QString::number(kVersion); }
    QString payloadUrlPath(const QString &section, const QString &name) const
    {
        return "/" + QString::number(kVersion) + "/" + section + "/" + name;
    }

    // One run of the program: a new configuration and engine, started from
    // appDir as step one or step two, driven as the window drives them.
    RunResult runEngine(const QString &appDir, bool stepTwo,
                        const std::function<void(UpdateEngine &)> &whileRunning = {})
    {
        // From here on, appDir stands for the executable's directory, which is also where
        // UpdateIniData looks for its record.
        Configuration::overrideApplicationDir(appDir);
        Configuration config;
        config.m_versionNumber = kVersion;
        // Step two is marked by m_clientUpdate = 1 and by the step-two product name.
        config.m_clientUpdate = stepTwo ? 1 : 0;
        config.m_clientType = Configuration::platformProductName(stepTwo);
        UpdateEngine engine(&config, nullptr);
        RunResult result;
        QObject::connect(&engine, &UpdateEngine::message, [&](const QString &text) { result.messages << text; });
        QObject::connect(&engine, &UpdateEngine::error,
                         [&](const QString &text) { result.messages << "error: " + text; });
        QObject::connect(&engine, &UpdateEngine::updateFinished, [&] { result.ended = result.finished = true; });
        QObject::connect(&engine, &UpdateEngine::updateCanceled, [&] { result.ended = true; });
        // On failure, result comes back with ended false, which the callers' assertions then
        // report.
        if (!engine.initialize()) {
            ADD_FAILURE() << "initialize failed";
            return result;
        }
        result.tempDir = config.m_tempDir;
        // Signals are delivered only while events are processed, here inside whileRunning or
        // qWaitFor, so a cancel from whileRunning reaches a run already under way.
        engine.startUpdate();
        if (whileRunning)
            whileRunning(engine);
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.ended; }, kRunLimitMs)) << result.log();
        // A run that did not finish, whether cancelled or failed, is reset as the window resets it
        // before the engine goes away.
        if (!result.finished)
            engine.resetAfterCancel();
        return result;
    }

    // A temporary directory that step one left behind with its record, from
    // which step two runs.
    QString prepareStepTwoDir()
    {
        // Named like the directories the program makes in the system temporary directory, so the
        // record below passes the checks in get.
        const QString dir = m_systemTemp + "/voicenest_temp_0";
        EXPECT_TRUE(QDir().mkpath(dir));
        Configuration::overrideApplicationDir(dir);
        // Writes the record into dir/update.ini, naming this version, dir as the session and the
        // install directory, as step one would have left it.
        EXPECT_TRUE(
            UpdateIniData::modify(kVersion, dir, m_installDir, Configuration::platformProductName(true)));
        return dir;
    }

    // Constructed before SetUp changes TMPDIR, so it holds the value from before the test.
    vntest::SavedVariable m_savedTmp{"TMPDIR"};
    QTemporaryDir m_root;
    QString m_systemTemp;
    QString m_installDir;
    HttpTestServer m_server;
};

// Step one writes the new updater into its temporary directory and leaves the install alone; step
// two, started from that directory, applies the plain, gzip and container payloads and the
// removal, then deletes the temporary directory.
TEST_F(EngineRun, StepOneHandsOverToStepTwoWhichReplacesAndCleansUp)
{
    const QByteArray kOldUpdater = "updater as installed";
    const QByteArray kNewUpdater = "updater of version 1234";
    const QByteArray kOldReadme = "readme as installed";
    const QByteArray kNewReadme = "readme of version 1234, longer";
    const QByteArray kOldLib = QByteArray("shared code ").repeated(40);
    const QByteArray kNewLib = QByteArray("shared code ").repeated(41) + "of version 1234";
    ASSERT_TRUE(writeBytes(install("update"), kOldUpdater));
    ASSERT_TRUE(writeBytes(install("data/readme.txt"), kOldReadme));
    ASSERT_TRUE(writeBytes(install("lib/libx.so.4"), kOldLib));
    ASSERT_TRUE(writeBytes(install("obsolete.txt"), "gone soon"));
    ASSERT_TRUE(writeBytes(install("update.ini"), "[update]\nstreams=2\n\n[Channel]\nchannel=0\n"));

    // The updater release and the client release are both published under versionDir and signed
    // with the test key.
    vntest::TestRelease updater(versionDir());
    updater.plain("updater", "update", kNewUpdater);
    ASSERT_TRUE(updater.publish(vntest::updaterIniName(), vntest::signWithTestKey));
    vntest::TestRelease client(versionDir());
    client.plain("client", "update", kNewUpdater);
    client.gzip("client", "data/readme.txt.gz", "data/readme.txt", kNewReadme);
    client.container("client", "lib/libx.so.4._lzma2_", "lib/libx.so.4", kNewLib);
    client.remove("obsolete.txt", false);
    ASSERT_TRUE(client.publish(vntest::clientIniName(), vntest::signWithTestKey));

    // Step one runs from the install directory, as a first start would.
    const RunResult one = runEngine(m_installDir, false);
    ASSERT_TRUE(one.finished) << one.log();
    EXPECT_TRUE(one.messages.contains("Removed temporary update.ini")) << one.log();
    EXPECT_EQ(one.messages.last(), "Update successfully finished");
    // Only the session left the install directory's settings.
    QSettings settings(install("update.ini"), QSettings::IniFormat);
    EXPECT_EQ(settings.childGroups(), (QStringList{"Channel", "update"}));
    EXPECT_EQ(settings.value("update/streams").toInt(), 2);
    // Step one leaves its result in the temporary directory while the installed updater keeps its
    // old bytes.
    EXPECT_EQ(readBytes(one.tempDir + "/update"), kNewUpdater);
    EXPECT_EQ(readBytes(install("update")), kOldUpdater);

    // Step two starts from the temporary directory step one made and must find the same session
    // there.
    const RunResult two = runEngine(one.tempDir, true);
    ASSERT_TRUE(two.finished) << two.log();
    EXPECT_EQ(two.messages.value(0), QStringLiteral("Previous update session for v. %1 found").arg(kVersion));
    EXPECT_EQ(two.tempDir, one.tempDir);
    EXPECT_EQ(two.messages.last(), "Update successfully finished");
    EXPECT_EQ(readBytes(install("update")), kNewUpdater);
    EXPECT_EQ(readBytes(install("data/readme.txt")), kNewReadme);
    EXPECT_EQ(readBytes(install("lib/libx.so.4")), kNewLib);
    EXPECT_FALSE(QFileInfo::exists(install("obsolete.txt")));
    // A finished step two deletes its own session directory.
    EXPECT_FALSE(QFileInfo::exists(one.tempDir));
}

// A corrupted payload fails the run with the install byte-for-byte unchanged and the session
// record still valid; the next run then fetches only the bad file.
TEST_F(EngineRun, CorruptPayloadKeepsInstallAndSessionAndNextRunReusesDownloads)
{
    ASSERT_TRUE(writeBytes(install("data/a.txt"), "old a"));
    ASSERT_TRUE(writeBytes(install("data/b.txt"), "old b"));
    vntest::TestRelease client(versionDir());
    client.plain("client", "data/a.txt", "new a, longer");
    client.plain("client", "data/b.txt", "new b, longer");
    ASSERT_TRUE(client.publish(vntest::clientIniName(), vntest::signWithTestKey));
    // Step one is skipped; the record is written straight into a session directory.
    const QString tempDir = prepareStepTwoDir();
    const vntest::TreeSnapshot before = vntest::snapshotTree(m_installDir);

    // Alters one byte, at offset 2, of b's payload as served, so its download no longer matches
    // the release.
    m_server.corruptByte(payloadUrlPath("client", "data/b.txt"), 2);
    const RunResult failed = runEngine(tempDir, true);
    ASSERT_TRUE(failed.ended);
    EXPECT_FALSE(failed.finished) << failed.log();
    // treeDifferences returns an empty string when the install tree is unchanged.
    EXPECT_EQ(vntest::treeDifferences(before, vntest::snapshotTree(m_installDir)), "") << failed.log();
    EXPECT_TRUE(QFileInfo(tempDir).isDir());
    Configuration::overrideApplicationDir(tempDir);
    int version = 0;
    // Reads the record from tempDir/update.ini; success means the failed run left a valid record
    // for this version.
    ASSERT_TRUE(UpdateIniData::get(&version, nullptr, nullptr, nullptr));
    EXPECT_EQ(version, kVersion);

    // The next start for the same version continues the session: what was
    // downloaded intact is not asked for again.
    m_server.clearFaults();
    // Request counts restart here, so the counts below come only from the continued run: a was
    // kept intact, so it gets zero requests; b gets one.
    m_server.clearRequests();
    const RunResult continued = runEngine(tempDir, true);
    ASSERT_TRUE(continued.finished) << continued.log();
    EXPECT_EQ(continued.messages.value(0), QStringLiteral("Previous update session for v. %1 found").arg(kVersion));
    EXPECT_EQ(m_server.requestCount(payloadUrlPath("client", "data/a.txt")), 0) << continued.log();
    EXPECT_EQ(m_server.requestCount(payloadUrlPath("client", "data/b.txt")), 1) << continued.log();
    EXPECT_EQ(readBytes(install("data/a.txt")), "new a, longer");
    EXPECT_EQ(readBytes(install("data/b.txt")), "new b, longer");
    EXPECT_FALSE(QFileInfo::exists(tempDir));
}

// The user's abort while payloads are transferring: with one transfer the
// run ends cancelled ("User aborted update"); with two, the second is
// aborted as a failure, so the run ends failed without that line. Either
// way the install directory is untouched and the session stays.
TEST_F(EngineRun, AbortDuringDownloadsKeepsInstallAndSession)
{
    // stalled is both the number of parallel streams written to the session's settings and the
    // number of transfers to wait for before cancelling.
    struct Row {
        const char *name;
        int stalled;
        bool userAbortedLine;
    };
    const Row rows[] = {{"one_transfer_at_a_time", 1, true}, {"two_transfers", 2, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(writeBytes(install("data/a.txt"), "old a"));
        ASSERT_TRUE(writeBytes(install("data/b.txt"), "old b"));
        vntest::TestRelease client(versionDir());
        const QByteArray big(200000, 'x');
        client.plain("client", "data/a.txt", big + "a");
        client.plain("client", "data/b.txt", big + "b");
        ASSERT_TRUE(client.publish(vntest::clientIniName(), vntest::signWithTestKey));
        const QString tempDir = prepareStepTwoDir();
        // The temporary QSettings writes its value when it is destroyed at the end of the
        // statement, before the engine reads the file.
        QSettings(tempDir + "/update.ini", QSettings::IniFormat).setValue("update/streams", row.stalled);
        // Leftovers of the other row would count as downloads already there.
        QFile::remove(tempDir + "/data/a.txt");
        QFile::remove(tempDir + "/data/b.txt");
        const vntest::TreeSnapshot before = vntest::snapshotTree(m_installDir);

        m_server.clearFaults();
        m_server.stallNext(payloadUrlPath("client", "data/a.txt"), 1000);
        m_server.stallNext(payloadUrlPath("client", "data/b.txt"), 1000);
        const RunResult result = runEngine(tempDir, true, [&](UpdateEngine &engine) {
            // Cancels only once that many transfers are in flight; if the wait fails, the ASSERT
            // leaves only the lambda, and runEngine still waits for the run to end.
            ASSERT_TRUE(QTest::qWaitFor([&] { return m_server.activeCount() == row.stalled; }, 10000));
            engine.cancelUpdate();
        });
        ASSERT_TRUE(result.ended) << result.log();
        EXPECT_FALSE(result.finished);
        EXPECT_EQ(result.messages.contains("User aborted update"), row.userAbortedLine) << result.log();
        EXPECT_EQ(vntest::treeDifferences(before, vntest::snapshotTree(m_installDir)), "");
        Configuration::overrideApplicationDir(tempDir);
        // A valid record must still be there after the abort.
        EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
        // Restarting the server for the next row drops the stalled connections; the base URL may
        // change, so it is set again.
        m_server.close();
        ASSERT_TRUE(m_server.listen());
        Configuration::s_channelBaseUrl = m_server.baseUrl();
    }
}

} // namespace

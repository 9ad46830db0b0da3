#include "updateengine.h"

#include "configuration.h"
#include "downloadtaskspecification.h"
#include "updateinidata.h"

#include "fakeupdateengine.h"
#include "filebytes.h"
#include "savedvariable.h"
#include "httptestserver.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using vntest::FakeMainTask;
using vntest::FakeUpdateEngine;

namespace {

void writeText(const QString &path, const QByteArray &text)
{
    ASSERT_TRUE(vntest::writeBytes(path, text)) << path.toStdString();
}

// Everything the engine tells its owner, in order, one text per signal.
class SignalLog : public QObject
{
public:
    explicit SignalLog(UpdateEngine *engine)
    {
        connect(engine, &UpdateEngine::message, this, [this](QString m) { m_lines << "message: " + m; });
        connect(engine, &UpdateEngine::fatalError, this, [this](QString m) { m_lines << "fatalError: " + m; });
        connect(engine, &UpdateEngine::error, this, [this](QString m) { m_lines << "error: " + m; });
        connect(engine, &UpdateEngine::downloadProgress, this,
                [this](qulonglong done, qulonglong total, qulonglong speed, bool downloading) {
                    m_lines << QStringLiteral("downloadProgress: %1 %2 %3 %4")
                                   .arg(done)
                                   .arg(total)
                                   .arg(speed)
                                   .arg(downloading);
                });
        connect(engine, &UpdateEngine::updateFinished, this, [this] { m_lines << "updateFinished"; });
        connect(engine, &UpdateEngine::updateCanceled, this, [this] { m_lines << "updateCanceled"; });
    }
    QStringList messages() const
    {
        QStringList out;
        for (const QString &line : m_lines)
            if (line.startsWith(QLatin1String("message: ")))
                out << line.mid(9);
        return out;
    }
    QStringList m_lines;
};

// Each test gets its own executable directory and system temporary
// directory (TMPDIR), and a configuration aimed at version 7.
class UpdateEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_appDir = m_root.filePath("app");
        m_tmpDir = m_root.filePath("tmp");
        ASSERT_TRUE(QDir().mkpath(m_appDir));
        ASSERT_TRUE(QDir().mkpath(m_tmpDir));
        qputenv("TMPDIR", QFile::encodeName(m_tmpDir));
        Configuration::overrideApplicationDir(m_appDir);
        m_config.m_versionNumber = 7;
        m_config.m_clientType = Configuration::platformProductName(false);
    }
    void TearDown() override
    {
        Configuration::overrideApplicationDir(QString());
    }

    QString iniPath() const { return m_appDir + "/update.ini"; }

    // A directory as the program makes them, inside the test's TMPDIR.
    QString makeOwnTempDir(int number)
    {
        const QString dir = m_tmpDir + "/voicenest_temp_" + QString::number(number);
        EXPECT_TRUE(QDir().mkpath(dir));
        return dir;
    }
    void writeRecord(int version, const QString &dir, const QString &vn3dir)
    {
        QSettings settings(iniPath(), QSettings::IniFormat);
        settings.setValue("current/version", version);
        settings.setValue("current/dir", dir);
        settings.setValue("current/vn3dir", vn3dir);
        settings.setValue("current/type", m_config.m_clientType);
    }
    QStringList tempDirs() const
    {
        return QDir(m_tmpDir).entryList({"voicenest_temp_*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // Runs the engine up to RUNNING with a fake main task.
    void startRun(FakeUpdateEngine &engine)
    {
        ASSERT_TRUE(engine.initialize());
        ASSERT_TRUE(engine.startUpdate());
        ASSERT_EQ(engine.state(), UpdateEngine::RUNNING);
        ASSERT_TRUE(engine.m_task);
    }

    vntest::SavedVariable m_savedTmp{"TMPDIR"};
    QTemporaryDir m_root;
    QString m_appDir;
    QString m_tmpDir;
    Configuration m_config;
};

struct ProxyRow {
    const char *name;
    const char *setting;
    QNetworkProxy::ProxyType type;
    const char *host;
    int port;
    bool invalid;
};

TEST_F(UpdateEngineTest, ProxySettingTable)
{
    const ProxyRow rows[] = {
        {"empty_means_direct", "", QNetworkProxy::NoProxy, "", 0, false},
        {"url_with_port", "http://proxy.example:8080", QNetworkProxy::HttpProxy, "proxy.example", 8080, false},
        {"url_without_port", "http://proxy.example", QNetworkProxy::HttpProxy, "proxy.example", 3128, false},
        {"user_part_ignored", "http://me:secret@proxy.example:81", QNetworkProxy::HttpProxy, "proxy.example", 81,
         false},
        {"bad_port_invalid", "http://proxy.example:80a", QNetworkProxy::DefaultProxy, "", 0, true},
        // Read as scheme "proxy.example" and path "3128": no host to use.
        {"no_host_invalid", "proxy.example:3128", QNetworkProxy::DefaultProxy, "", 0, true},
    };
    for (const ProxyRow &row : rows) {
        SCOPED_TRACE(row.name);
        writeText(iniPath(), QByteArray("[update]\nproxy=\"") + row.setting + "\"\n");
        FakeUpdateEngine engine(&m_config, nullptr);
        const QNetworkProxy proxy = engine.networkManager()->proxy();
        EXPECT_EQ(proxy.type(), row.type);
        if (row.type == QNetworkProxy::HttpProxy) {
            EXPECT_EQ(proxy.hostName(), QString(row.host));
            EXPECT_EQ(proxy.port(), row.port);
            EXPECT_TRUE(proxy.user().isEmpty());
            EXPECT_TRUE(proxy.password().isEmpty());
        }
        // Nobody listens during construction: the run repeats it in the log.
        SignalLog log(&engine);
        ASSERT_TRUE(engine.initialize());
        const QString text = QStringLiteral("'%1' is an invalid proxy specification").arg(row.setting);
        EXPECT_EQ(log.messages().contains(text), row.invalid);
    }
}

TEST_F(UpdateEngineTest, FreshStartMakesAndRecordsTempDir)
{
    FakeUpdateEngine engine(&m_config, nullptr);
    EXPECT_FALSE(engine.isActive());
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);
    EXPECT_TRUE(engine.isActive());
    ASSERT_EQ(tempDirs().size(), 1);
    EXPECT_EQ(m_config.m_tempDir, m_tmpDir + "/" + tempDirs().first());
    EXPECT_EQ(m_config.m_installDir, m_appDir);

    int version = 0;
    QString dir, vn3dir, type;
    ASSERT_TRUE(UpdateIniData::get(&version, &type, &dir, &vn3dir));
    EXPECT_EQ(version, 7);
    EXPECT_EQ(dir, m_config.m_tempDir);
    EXPECT_EQ(vn3dir, m_appDir);
    EXPECT_EQ(type, m_config.m_clientType);
}

TEST_F(UpdateEngineTest, SameVersionSessionIsContinued)
{
    const QString dir = makeOwnTempDir(4);
    writeText(dir + "/payload.bin", "downloaded before");
    const QString installDir = m_root.filePath("install");
    QDir().mkpath(installDir);
    writeRecord(7, dir, installDir);

    FakeUpdateEngine engine(&m_config, nullptr);
    SignalLog log(&engine);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(log.messages(), QStringList{"Previous update session for v. 7 found"});
    EXPECT_EQ(m_config.m_tempDir, dir);
    EXPECT_EQ(m_config.m_installDir, installDir);
    EXPECT_EQ(tempDirs(), QStringList{"voicenest_temp_4"});
    EXPECT_TRUE(QFile::exists(dir + "/payload.bin"));
}

TEST_F(UpdateEngineTest, StaleSessionIsDiscardedButUserSettingsStay)
{
    const QString dir = makeOwnTempDir(4);
    writeText(dir + "/sub/payload.bin", "old");
    writeText(dir + "/.hidden", "old");
    writeText(iniPath(), "[update]\nproxy=\nstreams=3\n\n[Channel]\nchannel=1\n");
    writeRecord(6, dir, m_appDir);

    FakeUpdateEngine engine(&m_config, nullptr);
    SignalLog log(&engine);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(log.messages(), (QStringList{QStringLiteral("Cleanup previous session (v. 6, %1) files...").arg(dir),
                                           "Ok"}));
    EXPECT_FALSE(QFileInfo::exists(dir));
    ASSERT_EQ(tempDirs().size(), 1);
    EXPECT_NE(m_config.m_tempDir, dir);

    QSettings settings(iniPath(), QSettings::IniFormat);
    EXPECT_EQ(settings.value("update/streams").toInt(), 3);
    EXPECT_EQ(settings.value("Channel/channel").toInt(), 1);
    EXPECT_EQ(settings.value("current/version").toInt(), 7);
    EXPECT_EQ(settings.value("current/dir").toString(), m_config.m_tempDir);
}

TEST_F(UpdateEngineTest, StaleSessionNeverFollowsLinks)
{
    const QString outside = m_root.filePath("outside");
    writeText(outside + "/precious", "keep me");
    const QString dir = makeOwnTempDir(4);
    writeText(dir + "/nested/file", "old");
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(dir + "/nested/link").constData()),
              0);
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(dir + "/dangling").constData()), 0);
    writeRecord(6, dir, m_appDir);

    FakeUpdateEngine engine(&m_config, nullptr);
    SignalLog log(&engine);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(log.messages().value(1), "Failed to remove directory");
    EXPECT_TRUE(QFile::exists(outside + "/precious"));
    EXPECT_TRUE(QFileInfo(dir + "/nested/link").isSymLink());
    EXPECT_TRUE(QFileInfo(dir + "/dangling").isSymLink());
    EXPECT_FALSE(QFileInfo::exists(dir + "/nested/file"));
}

TEST_F(UpdateEngineTest, RecordThatIsNotOursDeletesNothing)
{
    struct Row {
        const char *name;
        QString dir;
    };
    const QString foreignParent = m_root.filePath("elsewhere");
    const Row rows[] = {
        {"outside_the_temp_dir", foreignParent + "/voicenest_temp_5"},
        {"not_our_name", m_tmpDir + "/important"},
        {"dot_dot_detour", m_tmpDir + "/../elsewhere/voicenest_temp_5"},
        {"gone", m_tmpDir + "/voicenest_temp_9"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const bool exists = !QString(row.name).startsWith("gone");
        if (exists)
            writeText(row.dir + "/precious", "keep me");
        writeRecord(6, row.dir, m_appDir);

        FakeUpdateEngine engine(&m_config, nullptr);
        SignalLog log(&engine);
        ASSERT_TRUE(engine.initialize());
        EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join('|').toStdString();
        EXPECT_EQ(QFile::exists(row.dir + "/precious"), exists);
        QSettings settings(iniPath(), QSettings::IniFormat);
        EXPECT_EQ(settings.value("current/dir").toString(), m_config.m_tempDir);
        EXPECT_NE(m_config.m_tempDir, row.dir);
    }
}

TEST_F(UpdateEngineTest, CryptoFailureIsFatalAndTouchesNothing)
{
    FakeUpdateEngine engine(&m_config, nullptr);
    engine.m_cryptoFails = true;
    QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
    EXPECT_FALSE(engine.initialize());
    ASSERT_EQ(fatal.count(), 1);
    EXPECT_EQ(fatal.first().first().toString(), "Error registering sha1");
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    EXPECT_TRUE(tempDirs().isEmpty());
    EXPECT_FALSE(QFile::exists(iniPath()));
}

TEST_F(UpdateEngineTest, NoTempDirLeavesPreInitAndNoRecord)
{
    // TMPDIR below a regular file: no temporary directory can be made.
    writeText(m_root.filePath("afile"), "x");
    qputenv("TMPDIR", QFile::encodeName(m_root.filePath("afile/tmp")));
    FakeUpdateEngine engine(&m_config, nullptr);
    QSignalSpy configFatal(&m_config, &Configuration::fatalError);
    EXPECT_FALSE(engine.initialize());
    EXPECT_EQ(configFatal.count(), 1);
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    EXPECT_FALSE(engine.isActive());
    EXPECT_FALSE(QFile::exists(iniPath()));
}

TEST_F(UpdateEngineTest, StepOneSuccessKeepsTempDirAndUserSettings)
{
    writeText(iniPath(), "[update]\nstreams=2\n\n[Channel]\nchannel=2\n");
    FakeUpdateEngine engine(&m_config, nullptr);
    SignalLog log(&engine);
    startRun(engine);
    QPointer<FakeMainTask> task = engine.m_task;
    EXPECT_TRUE(engine.isActive());
    engine.m_task->finish();

    EXPECT_EQ(engine.state(), UpdateEngine::FINISHED);
    EXPECT_FALSE(engine.isActive());
    EXPECT_EQ(log.m_lines.mid(log.m_lines.size() - 4),
              (QStringList{"message: Removed temporary update.ini", "message: Update successfully finished",
                           "downloadProgress: 0 0 0 0", "updateFinished"}));
    EXPECT_TRUE(QFileInfo(m_config.m_tempDir).isDir());
    QSettings settings(iniPath(), QSettings::IniFormat);
    EXPECT_FALSE(settings.childGroups().contains("current"));
    EXPECT_EQ(settings.value("update/streams").toInt(), 2);
    EXPECT_EQ(settings.value("Channel/channel").toInt(), 2);

    // Released from within its own signal: deferred, not on the spot.
    EXPECT_TRUE(task);
    EXPECT_TRUE(QTest::qWaitFor([&] { return task.isNull(); }, 2000));
    // Cancelling a finished run does nothing.
    engine.cancelUpdate();
    EXPECT_EQ(engine.state(), UpdateEngine::FINISHED);
}

TEST_F(UpdateEngineTest, StepOneSuccessWithOnlyTheRecordRemovesTheFile)
{
    FakeUpdateEngine engine(&m_config, nullptr);
    startRun(engine);
    engine.m_task->finish();
    EXPECT_FALSE(QFile::exists(iniPath()));
}

TEST_F(UpdateEngineTest, StepTwoSuccessRemovesTempDir)
{
    // Step two runs from the temporary directory that step one filled.
    const QString tempDir = makeOwnTempDir(2);
    const QString installDir = m_root.filePath("install");
    QDir().mkpath(installDir);
    writeText(tempDir + "/update", "new updater");
    writeText(tempDir + "/client/lib/x.so", "payload");
    Configuration::overrideApplicationDir(tempDir);
    m_appDir = tempDir;
    writeRecord(7, tempDir, installDir);
    m_config.m_clientUpdate = 1;
    m_config.m_clientType = Configuration::platformProductName(true);

    FakeUpdateEngine engine(&m_config, nullptr);
    SignalLog log(&engine);
    startRun(engine);
    EXPECT_EQ(m_config.m_tempDir, tempDir);
    EXPECT_EQ(m_config.m_installDir, installDir);
    engine.m_task->finish();

    EXPECT_FALSE(QFileInfo::exists(tempDir));
    EXPECT_TRUE(QFileInfo(installDir).isDir());
    EXPECT_EQ(log.messages().mid(log.messages().size() - 3),
              (QStringList{"Remove temporary files...", "Temporary files removed.", "Update successfully finished"}));
}

TEST_F(UpdateEngineTest, StepTwoWithoutRecordAtCleanupRemovesNothing)
{
    const QString tempDir = makeOwnTempDir(2);
    Configuration::overrideApplicationDir(tempDir);
    m_appDir = tempDir;
    writeRecord(7, tempDir, m_root.path());
    m_config.m_clientUpdate = 1;

    FakeUpdateEngine engine(&m_config, nullptr);
    SignalLog log(&engine);
    startRun(engine);
    ASSERT_TRUE(QFile::remove(iniPath()));
    engine.m_task->finish();

    EXPECT_TRUE(QFileInfo(tempDir).isDir());
    EXPECT_TRUE(log.messages().contains("Remove temporary files..."));
    EXPECT_TRUE(log.messages().contains("Temporary files removed."));
    EXPECT_EQ(engine.state(), UpdateEngine::FINISHED);
}

TEST_F(UpdateEngineTest, FailedRunKeepsSessionForTheNextRun)
{
    FakeUpdateEngine engine(&m_config, nullptr);
    SignalLog log(&engine);
    startRun(engine);
    const QString dir = m_config.m_tempDir;
    writeText(dir + "/payload.bin", "partial download");
    engine.m_task->fail();

    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
    EXPECT_FALSE(engine.isActive());
    EXPECT_FALSE(log.messages().contains("User aborted update"));
    EXPECT_EQ(log.m_lines.mid(log.m_lines.size() - 3),
              (QStringList{"message: fake task failed", "downloadProgress: 0 0 0 0", "updateCanceled"}));
    EXPECT_TRUE(QFile::exists(dir + "/payload.bin"));

    engine.resetAfterCancel();
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    log.m_lines.clear();
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(log.messages(), QStringList{"Previous update session for v. 7 found"});
    EXPECT_EQ(m_config.m_tempDir, dir);
}

TEST_F(UpdateEngineTest, CancelReachesTheTaskOnlyWhileRunning)
{
    FakeUpdateEngine engine(&m_config, nullptr);
    SignalLog log(&engine);
    engine.cancelUpdate(); // PRE_INIT
    ASSERT_TRUE(engine.initialize());
    engine.cancelUpdate(); // POST_INIT
    ASSERT_TRUE(engine.startUpdate());
    EXPECT_EQ(engine.m_task->m_cancels, 0);

    engine.m_task->m_endOnCancel = false;
    engine.cancelUpdate();
    EXPECT_EQ(engine.m_task->m_cancels, 1);
    // The run goes on until the task reports its end.
    EXPECT_EQ(engine.state(), UpdateEngine::RUNNING);
    QPointer<FakeMainTask> task = engine.m_task;
    task->m_endOnCancel = true;
    engine.cancelUpdate();

    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
    EXPECT_EQ(log.m_lines.mid(log.m_lines.size() - 3),
              (QStringList{"message: User aborted update", "downloadProgress: 0 0 0 0", "updateCanceled"}));
    engine.cancelUpdate(); // CANCELED
    EXPECT_EQ(task->m_cancels, 2);
    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
    EXPECT_TRUE(QFileInfo(m_config.m_tempDir).isDir());
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(UpdateEngineTest, PollRelaysDownloadFiguresWhileRunning)
{
    FakeUpdateEngine engine(&m_config, nullptr);
    QSignalSpy progress(&engine, &UpdateEngine::downloadProgress);
    startRun(engine);
    ASSERT_TRUE(progress.wait(5000));
    EXPECT_EQ(progress.takeFirst(), (QList<QVariant>{300ULL, 1000ULL, 30ULL, true}));
    EXPECT_GE(engine.m_task->m_polls, 1);

    engine.m_task->finish();
    progress.clear();
    // The poll stops with the run: only the closing zeros were sent.
    QTest::qWait(1200);
    EXPECT_TRUE(progress.isEmpty());
}

// A main task whose download poll ends the run, as a download's fifth idle
// time-out does: the run's end is reported from within the poll.
class FailsOnPollTask : public FakeMainTask
{
public:
    using FakeMainTask::FakeMainTask;
    void getDownloadProgress(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                             bool &downloading) override
    {
        FakeMainTask::getDownloadProgress(downloadDone, downloadTotal, speed, downloading);
        fail();
    }
};

TEST_F(UpdateEngineTest, RunEndedByThePollKeepsTheZerosLast)
{
    struct Row {
        const char *name;
        bool ownerResets; // as the window does on updateCanceled
    };
    const Row rows[] = {{"owner_keeps_the_state", false}, {"owner_resets_at_once", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakeUpdateEngine engine(&m_config, nullptr);
        engine.m_makeTask = [](UpdateEngine *owner) -> TaskSpecification * { return new FailsOnPollTask(owner); };
        SignalLog log(&engine);
        bool ended = false;
        QObject::connect(&engine, &UpdateEngine::updateCanceled, [&] {
            ended = true;
            if (row.ownerResets)
                engine.resetAfterCancel();
        });
        ASSERT_TRUE(engine.initialize());
        ASSERT_TRUE(engine.startUpdate());
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 5000));
        QTest::qWait(100);
        EXPECT_EQ(log.m_lines.mid(log.m_lines.size() - 3),
                  (QStringList{"message: fake task failed", "downloadProgress: 0 0 0 0", "updateCanceled"}));
        ASSERT_TRUE(QFile::remove(iniPath()));
    }
}

TEST_F(UpdateEngineTest, ProgressAndErrorsAreRelayed)
{
    FakeUpdateEngine engine(&m_config, nullptr);
    QSignalSpy progress(&engine, &UpdateEngine::updateProgress);
    QSignalSpy errors(&engine, &UpdateEngine::error);
    startRun(engine);
    emit engine.m_task->updateProgress(0.25);
    emit engine.m_task->error(QStringLiteral("download failed"));
    ASSERT_EQ(progress.count(), 1);
    EXPECT_DOUBLE_EQ(progress.first().first().toDouble(), 0.25);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.first().first().toString(), "download failed");
}

// The window takes its engine along also while a file is transferring; the
// transfer's reply belongs to the engine's network manager.
TEST_F(UpdateEngineTest, DestroyedWhileADownloadTransfers)
{
    HttpTestServer server;
    ASSERT_TRUE(server.listen());
    server.setBody("/7/big.bin", QByteArray(1 << 20, 'x'));
    server.stallNext("/7/big.bin", 1000);
    const QString savedBaseUrl = Configuration::s_channelBaseUrl;
    Configuration::s_channelBaseUrl = server.baseUrl();

    auto engine = std::make_unique<FakeUpdateEngine>(&m_config, nullptr);
    const QString local = m_root.filePath("big.bin");
    engine->m_makeTask = [&](UpdateEngine *owner) -> TaskSpecification * {
        return new DownloadTaskSpecification(owner->networkManager(), "big.bin", 7, local, -1, owner, 1.0);
    };
    ASSERT_TRUE(engine->initialize());
    ASSERT_TRUE(engine->startUpdate());
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.activeCount() == 1; }, 5000));
    engine.reset();
    Configuration::s_channelBaseUrl = savedBaseUrl;
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.activeCount() == 0; }, 5000));
}

// The image is asked for as stored, and only what arrives so is a banner:
// a body in any other encoding (which the network library would otherwise
// inflate in memory) is dropped, also when the reply ends before its
// headers were looked at.
TEST_F(UpdateEngineTest, BannerImageIsFetchedOnlyOverHttpAndBounded)
{
    HttpTestServer server;
    ASSERT_TRUE(server.listen());
    const QByteArray small(1000, 'i');
    const QByteArray limit(static_cast<int>(UpdateEngine::kMaxBannerBytes), 'l');
    const QByteArray over(static_cast<int>(UpdateEngine::kMaxBannerBytes) + 1, 'o');
    server.setBody("/small.jpg", small);
    server.setBody("/limit.jpg", limit);
    server.setBody("/over.jpg", over);
    server.setBody("/missing.jpg", "not found page");
    server.failNext("/missing.jpg", 404, 1000);
    server.setBody("/gzip.jpg", HttpTestServer::gzipped(small));
    server.setContentEncoding("/gzip.jpg", "gzip");
    server.setBody("/odd.jpg", small);
    server.setContentEncoding("/odd.jpg", "x-vn");
    server.setBody("/identity.jpg", small);
    server.setContentEncoding("/identity.jpg", "identity");
    server.setBody("/endless.jpg", small);
    server.setEndless("/endless.jpg", HttpTestServer::Framing::Chunked);

    struct Row {
        const char *name;
        QString url;
        bool contentLength;
        bool requested;
        bool delivered;
        QByteArray body;
        bool headersUnseen = false; // the reply's metaDataChanged never reaches the engine
    };
    const QString base = server.baseUrl();
    const Row rows[] = {
        {"small", base + "small.jpg", true, true, true, small},
        {"at_limit", base + "limit.jpg", true, true, true, limit},
        {"over_limit_announced", base + "over.jpg", true, true, false, {}},
        {"over_limit_unannounced", base + "over.jpg", false, true, false, {}},
        // Guard row: a body without length or end is dropped at the limit.
        {"chunked_endless", base + "endless.jpg", false, true, false, {}},
        {"http_error_body_delivered", base + "missing.jpg", true, true, true, {}},
        {"not_a_web_url", "file:///etc/passwd", true, false, false, {}},
        {"empty_url", "", true, false, false, {}},
        {"gzip_encoded", base + "gzip.jpg", true, true, false, {}},
        {"gzip_encoded_headers_unseen", base + "gzip.jpg", true, true, false, {}, true},
        {"unknown_encoding", base + "odd.jpg", true, true, false, {}},
        // Guard row: identity named is no encoding.
        {"identity_named", base + "identity.jpg", true, true, true, small},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        server.setSendContentLength(row.contentLength);
        FakeUpdateEngine engine(&m_config, nullptr);
        QSignalSpy found(&engine, &UpdateEngine::bannerFound);
        QMetaObject::invokeMethod(&engine, "onBannerFound", Q_ARG(QString, row.url),
                                  Q_ARG(QString, "https://click.example/"));
        if (row.headersUnseen) {
            const auto replies = engine.networkManager()->findChildren<QNetworkReply *>();
            ASSERT_EQ(replies.size(), 1);
            QObject::disconnect(replies.first(), &QNetworkReply::metaDataChanged, &engine, nullptr);
        }
        if (row.delivered) {
            ASSERT_TRUE(found.wait(5000));
            if (!row.body.isEmpty()) {
                EXPECT_EQ(found.first().at(0).toByteArray(), row.body);
            }
            EXPECT_EQ(found.first().at(1).toString(), "https://click.example/");
        } else if (row.requested) {
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return server.requests().size() == 1 && server.activeCount() == 0; }, 5000));
            QTest::qWait(100);
            EXPECT_TRUE(found.isEmpty());
        } else {
            QTest::qWait(100);
            EXPECT_TRUE(found.isEmpty());
        }
        EXPECT_EQ(server.requests().size(), row.requested ? 1 : 0);
        if (row.requested) {
            EXPECT_EQ(server.acceptEncoding(QUrl(row.url).path()), QByteArray("identity"));
        }
    }
}

TEST_F(UpdateEngineTest, CallsOutOfOrderAreCaught)
{
#ifdef QT_NO_DEBUG
    GTEST_SKIP() << "assertions are compiled out";
#else
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Row {
        const char *name;
        std::function<void(FakeUpdateEngine &)> calls;
        const char *assertion;
    };
    const Row rows[] = {
        {"initialize_twice", [](FakeUpdateEngine &e) { e.initialize(), e.initialize(); }, "m_State == PRE_INIT"},
        {"start_before_initialize", [](FakeUpdateEngine &e) { e.startUpdate(); }, "m_State == POST_INIT"},
        {"reset_while_running", [](FakeUpdateEngine &e) { e.initialize(), e.startUpdate(), e.resetAfterCancel(); },
         "m_State==CANCELED"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_DEATH(
            {
                FakeUpdateEngine engine(&m_config, nullptr);
                row.calls(engine);
            },
            row.assertion);
    }
#endif
}

TEST(UpdateEngineCleanup, RemoveDirRecursiveKeepsLinks)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString tree = root.filePath("tree");
    const QString outside = root.filePath("outside");
    writeText(outside + "/precious", "keep");
    writeText(tree + "/a", "1");
    writeText(tree + "/.hidden", "2");
    writeText(tree + "/d1/d2/deep", "3");
    writeText(tree + "/d3/file", "4");
    ASSERT_EQ(::mkfifo(QFile::encodeName(tree + "/d1/fifo").constData(), 0600), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(tree + "/d3/dirlink").constData()),
              0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside + "/precious").constData(),
                        QFile::encodeName(tree + "/filelink").constData()),
              0);

    UpdateEngine::removeDirRecursive(tree);

    QStringList left;
    QDirIterator it(tree, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        left << QDir(tree).relativeFilePath(it.next());
    left.sort();
    EXPECT_EQ(left, (QStringList{"d3", "d3/dirlink", "filelink"}));
    EXPECT_TRUE(QFile::exists(outside + "/precious"));
}

TEST(UpdateEngineCleanup, StartupCleanupRemovesOnlyLeftovers)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QStringList leftovers = {"libQtCore.so.4",  "libQtSql.so.4",  "_old_update",
                                   "_old_libQtGui.so.4", "_old_libQt5Network.so.5", "_old_libsqlite.so",
                                   "_old_libqtaccessiblewidgets.so"};
    const QStringList kept = {"update", "libQt5Core.so.5", "_old_other.so", "old_update", "libQtCore.so.4.8"};
    for (const QString &name : leftovers + kept)
        writeText(root.filePath(name), "x");

    UpdateEngine::removeQt4Files(root.path());
    UpdateEngine::removeOldFiles(root.path());
    UpdateEngine::removeOldFiles(root.filePath("missing"));

    QStringList left = QDir(root.path()).entryList(QDir::Files);
    left.sort();
    QStringList expected = kept;
    expected.sort();
    EXPECT_EQ(left, expected);
}

} // namespace

/*
 * Drives IniDownloadTaskSpecification against a local HttpTestServer and a test signing key,
 * checking which sub-tasks it plans, which files it requests and what it leaves in the temporary
 * directory. The fixture points the channel base URL at the server and publishes a packed
 * description and its signature under the version folder. It also records every message and the
 * highest progress reported. The tests cover the normal fetch, reuse of local files, retries after
 * a failed check, a missing signature, servers that never stop sending, a description that unpacks
 * past its limit, and a cancel during a check. Each test waits for the task to leave IDLE and
 * RUNNING, and TearDown drains the global thread pool so background work ends before the fixture
 * does.
 */
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "httptestserver.h"
#include "inidownloadtaskspecification.h"
#include "testrelease.h"
#include "testsigningkey.h"
#include "waituntil.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Upper bound for every wait, so a hung task fails an assertion instead of hanging the run.
constexpr int kWaitMs = 20000;
// Version folder on the server; remote() builds request paths below it.
constexpr int kVersion = 4321;
// Content that is packed, signed and then expected back byte for byte in the temporary directory.
const QByteArray kDescription = "[client]\nupdate=0123::17\n[delete]\nold.txt=1\n";

class IniDownload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.listen());
        ASSERT_TRUE(m_temp.isValid());
        ASSERT_TRUE(m_root.isValid());
        // Static, so it applies to every task created afterwards in this process.
        Configuration::s_channelBaseUrl = m_server.baseUrl();
        m_server.setRoot(m_root.path());
        m_config.m_tempDir = m_temp.path();
        m_config.m_versionNumber = kVersion;
        m_config.m_clientUpdate = 1;
        // Called here so the key exists before any publish or task needs it.
        vntest::TestSigningKey::instance();
    }
    // Waits for background jobs, such as signature checks, to end before the temporary directories
    // are removed.
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(kWaitMs); }

    // The name follows m_clientUpdate: 1 gives the client description name and 0 the updater one,
    // as the parameterised test asserts.
    QString description() const { return IniDownloadTaskSpecification::descriptionName(m_config); }
    QString remote(const QString &name) const { return QStringLiteral("/%1/%2").arg(kVersion).arg(name); }
    QString local(const QString &name) const { return m_temp.filePath(name); }

    // Puts the packed description and its signature on the server.
    void publish(const QByteArray &content, const QByteArray &signature)
    {
        const QString dir = m_root.filePath(QString::number(kVersion));
        // The content is written as a packed container, and the signature goes beside it as raw
        // bytes.
        ASSERT_TRUE(
            vntest::writeContainerFile(dir + "/" + IniDownloadTaskSpecification::packedName(m_config), content));
        ASSERT_TRUE(vntest::writeBytes(dir + "/" + IniDownloadTaskSpecification::signatureName(m_config), signature));
    }
    // Signs the unpacked content, which is what the check is compared against.
    void publishSigned() { publish(kDescription, vntest::TestSigningKey::instance().sign(kDescription)); }

    std::unique_ptr<IniDownloadTaskSpecification> makeTask()
    {
        // Signals are connected before execute is called, so the first message is not missed.
        auto task = std::make_unique<IniDownloadTaskSpecification>(&m_manager, &m_config, nullptr, 1.0);
        QObject::connect(task.get(), &TaskSpecification::message, [this](const QString &m) { m_messages << m; });
        QObject::connect(task.get(), &TaskSpecification::updateProgress,
                         [this](double p) { m_maxProgress = std::max(m_maxProgress, p); });
        return task;
    }
    static bool ended(const TaskSpecification &task)
    {
        // FINISHED, FAILED and CANCELED all count as ended, so success, failure and cancel all
        // stop the wait.
        return task.state() != TaskSpecification::IDLE && task.state() != TaskSpecification::RUNNING;
    }
    // Class and weight of each sub-task, in order.
    static QStringList layout(const IniDownloadTaskSpecification &task)
    {
        QStringList out;
        for (TaskSpecification *t : task.subtasks())
            out << QStringLiteral("%1 %2").arg(t->metaObject()->className()).arg(t->weight());
        return out;
    }

    HttpTestServer m_server;
    QNetworkAccessManager m_manager;
    QTemporaryDir m_temp;
    QTemporaryDir m_root;
    Configuration m_config;
    QStringList m_messages;
    double m_maxProgress = 0.0;
};

// One update step: the m_clientUpdate value and the description name it must produce.
struct StepCase {
    const char *name;
    int clientUpdate;
    const char *description;
};

class IniDownloadStep : public IniDownload, public ::testing::WithParamInterface<StepCase>
{
};

TEST_P(IniDownloadStep, FetchesUnpacksAndVerifiesTheStepsDescription)
{
    m_config.m_clientUpdate = GetParam().clientUpdate;
    ASSERT_EQ(description(), GetParam().description);
    publishSigned();
    auto task = makeTask();
    task->execute();
    // Nothing is local, so both files are fetched: the packed description, its unpack with weight
    // 0, the signature, then the check. The weights 0.3333 + 0.3333 + 0.3334 add up to 1.
    EXPECT_EQ(layout(*task), (QStringList{"DownloadTaskSpecification 0.3333",
                                          "FileUnpackTaskSpecification_lzma2 0",
                                          "DownloadTaskSpecification 0.3333",
                                          "CheckSignatureTaskSpecification 0.3334"}));
    // The plan is already fixed when execute returns; this wait covers the work itself.
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));

    EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
    EXPECT_EQ(vntest::readBytes(local(description())), kDescription);
    // Both lie directly under the version folder.
    EXPECT_EQ(m_server.requests(), (QStringList{remote(description() + "._lzma2_"), remote(description() + ".sig")}));
    EXPECT_EQ(m_messages.first(), "Download / check product ini");
    EXPECT_DOUBLE_EQ(task->progress(), 1.0);
    // A small tolerance for summed, weighted sub-task progress.
    EXPECT_LE(m_maxProgress, 1.0 + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(, IniDownloadStep,
                         ::testing::Values(StepCase{"step_two_client", 1, "vn3_client_linux_x86.ini"},
                                           StepCase{"step_one_updater", 0, "update_linux_x86.ini"}),
                         [](const ::testing::TestParamInfo<StepCase> &info) { return std::string(info.param.name); });

// A local description and signature mean only the check runs, carrying the full weight 1, and the
// server is never asked.
TEST_F(IniDownload, FilesOfAnEarlierRunAreReusedWithoutAnyRequest)
{
    ASSERT_TRUE(vntest::TestSigningKey::instance().writeSigned(local(description()), kDescription));
    auto task = makeTask();
    task->execute();
    EXPECT_EQ(layout(*task), QStringList{"CheckSignatureTaskSpecification 1"});
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));
    EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
    EXPECT_TRUE(m_server.requests().isEmpty());
}

// Only the signature is local, so the packed description is fetched and unpacked, and the check
// takes the remaining 0.6667.
TEST_F(IniDownload, OnlyTheSignaturePresentFetchesTheDescription)
{
    publishSigned();
    ASSERT_TRUE(
        vntest::writeBytes(local(description() + ".sig"), vntest::TestSigningKey::instance().sign(kDescription)));
    auto task = makeTask();
    task->execute();
    EXPECT_EQ(layout(*task), (QStringList{"DownloadTaskSpecification 0.3333", "FileUnpackTaskSpecification_lzma2 0",
                                          "CheckSignatureTaskSpecification 0.6667"}));
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));
    EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
    // The signature is not requested again.
    EXPECT_EQ(m_server.requests(), QStringList{remote(description() + "._lzma2_")});
}

// The local pair is signed over other content and then overwritten, so the first check fails. One
// retry fetches both files and succeeds.
TEST_F(IniDownload, StaleInvalidFilesAreFetchedAnewExactlyOnce)
{
    publishSigned();
    ASSERT_TRUE(vntest::TestSigningKey::instance().writeSigned(local(description()), "[stale]\n"));
    // Changes the file after signing, so the local signature no longer matches it.
    ASSERT_TRUE(vntest::writeBytes(local(description()), "[stale, changed]\n"));
    auto task = makeTask();
    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));

    EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
    EXPECT_EQ(task->retries(), 1);
    EXPECT_EQ(vntest::readBytes(local(description())), kDescription);
    const QStringList expectedStart{"Download / check product ini",
                                    "Signature check failed for " + local(description()),
                                    "Could not verify the product ini file. Retrying",
                                    "Downloading " + description() + "._lzma2_"};
    // Order: the start, the failed check, the retry notice, then the fresh download of the packed
    // file.
    EXPECT_EQ(m_messages.mid(0, 4), expectedStart);
    EXPECT_EQ(m_messages.count("Could not verify the product ini file. Retrying"), 1);
    // Each file is fetched once, so the retry ran only once.
    EXPECT_EQ(m_server.requestCount(remote(description() + "._lzma2_")), 1);
    EXPECT_EQ(m_server.requestCount(remote(description() + ".sig")), 1);
}

// The published signature is over other content, so every check fails. With 3 retries allowed
// there are four rounds: three that retry and a fourth that aborts.
TEST_F(IniDownload, SignatureThatNeverVerifiesFailsOnceTheLimitIsPassed)
{
    publish(kDescription, vntest::TestSigningKey::instance().sign("something else"));
    auto task = makeTask();
    task->setMaxRetries(3);
    // A failing end is signalled through canceled, never through finished.
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));
    // An extra 100 ms, so that a second end signal, if one came, would be counted.
    vntest::waitUntil([] { return false; }, 100); // a second end would come now

    EXPECT_EQ(task->state(), TaskSpecification::FAILED);
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(m_messages.count("Could not verify the product ini file. Retrying"), 3);
    EXPECT_EQ(m_messages.count("Could not verify the product ini file. Aborting"), 1);
    EXPECT_EQ(m_messages.last(), "Could not verify the product ini file. Aborting");
    // Each of the four rounds downloads both files anew.
    EXPECT_EQ(m_server.requestCount(remote(description() + "._lzma2_")), 4);
    EXPECT_EQ(m_server.requestCount(remote(description() + ".sig")), 4);
    EXPECT_LE(m_maxProgress, 1.0 + 1e-9);
}

// Without a signature on the server the download's own attempts run out, and the task fails
// without a verification retry.
TEST_F(IniDownload, MissingSignatureOnTheServerFailsWithoutAnotherRound)
{
    publishSigned();
    QFile::remove(m_root.filePath(QString::number(kVersion)) + "/" + IniDownloadTaskSpecification::signatureName(m_config));
    auto task = makeTask();
    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));
    EXPECT_EQ(task->state(), TaskSpecification::FAILED);
    EXPECT_TRUE(m_messages.contains("Unable to download " + description() + ".sig"));
    EXPECT_EQ(m_messages.count("Could not verify the product ini file. Retrying"), 0);
    // One request per download attempt.
    EXPECT_EQ(m_server.requestCount(remote(description() + ".sig")), DownloadTaskSpecification::MAX_ATTEMPTS);
}

struct HostileCase {
    const char *name;
    bool packed; // the packed description, else the signature
    HttpTestServer::Framing framing;
    // Whether the endless stream is gzip-compressed.
    bool gzip;
};

class IniDownloadHostile : public IniDownload, public ::testing::WithParamInterface<HostileCase>
{
};

// Both files arrive before anything is verified; a server that never stops
// sending fails the download at its bound, with nothing more on disk.
TEST_P(IniDownloadHostile, EndlessFileFailsEveryAttemptAtItsBound)
{
    const HostileCase &c = GetParam();
    publishSigned();
    const QString name = c.packed ? IniDownloadTaskSpecification::packedName(m_config)
                                  : IniDownloadTaskSpecification::signatureName(m_config);
    // The size limit for whichever file was chosen.
    const qint64 bound = c.packed ? IniDownloadTaskSpecification::PACKED_SIZE_LIMIT
                                  : IniDownloadTaskSpecification::SIGNATURE_SIZE_LIMIT;
    // From now on this path streams without end, framed as the case chooses.
    m_server.setEndless(remote(name), c.framing, c.gzip);
    auto task = makeTask();
    qint64 largest = 0;
    QTimer watch;
    // The file is polled every millisecond to record the largest size it reaches on disk, because
    // it is gone by the end.
    QObject::connect(&watch, &QTimer::timeout, [&] { largest = std::max(largest, QFileInfo(local(name)).size()); });
    watch.start(1);
    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));

    EXPECT_EQ(task->state(), TaskSpecification::FAILED);
    const QString reason = QStringLiteral("file %1: more than %2 bytes").arg(name).arg(bound);
    // One size-limit message per attempt, with the name and the limit filled in.
    EXPECT_EQ(m_messages.count(reason), DownloadTaskSpecification::MAX_ATTEMPTS);
    EXPECT_EQ(m_messages.last(), "Unable to download " + name);
    EXPECT_EQ(m_server.requestCount(remote(name)), DownloadTaskSpecification::MAX_ATTEMPTS);
    EXPECT_LE(largest, bound);
    // The partial file does not remain.
    EXPECT_FALSE(QFile::exists(local(name)));
    // No check ran, because the download failed before both files were there.
    EXPECT_FALSE(m_messages.contains("Signature check failed for " + local(description())));
    EXPECT_EQ(m_messages.count("Could not verify the product ini file. Retrying"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    , IniDownloadHostile,
    ::testing::Values(
        HostileCase{"signature_announcing_a_terabyte", false, HttpTestServer::Framing::ContentLength, false},
        HostileCase{"signature_without_length", false, HttpTestServer::Framing::CloseDelimited, false},
        HostileCase{"signature_chunked_gzip", false, HttpTestServer::Framing::Chunked, true},
        HostileCase{"packed_announcing_a_terabyte", true, HttpTestServer::Framing::ContentLength, false},
        HostileCase{"packed_without_length", true, HttpTestServer::Framing::CloseDelimited, false},
        HostileCase{"packed_gzip_without_length", true, HttpTestServer::Framing::CloseDelimited, true}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

// The unpack refuses a description past its bound before allocating it, and
// the signature check never reads it.
TEST_F(IniDownload, DescriptionUnpackingPastItsBoundIsRefusedBeforeTheCheck)
{
    // Packed, it is far below the download's bound.
    publish(QByteArray(IniDownloadTaskSpecification::DESCRIPTION_SIZE_LIMIT + 1, '\n'),
            vntest::TestSigningKey::instance().sign("any"));
    auto task = makeTask();
    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));

    // The failure comes at the unpack step: the message names both paths, and no description file
    // is written.
    EXPECT_EQ(task->state(), TaskSpecification::FAILED);
    const QString packed = local(IniDownloadTaskSpecification::packedName(m_config));
    EXPECT_TRUE(m_messages.contains(QStringLiteral("Could not unpack '%1' to '%2'").arg(packed, local(description()))));
    EXPECT_FALSE(m_messages.contains("Signature check failed for " + local(description())));
    EXPECT_FALSE(QFile::exists(local(description())));
}

// The stale description is 32 MiB (33554432 bytes), so the check stays RUNNING long enough for the
// cancel to arrive during it.
TEST_F(IniDownload, CancelDuringAFailingVerificationDoesNotStartOver)
{
    // A large stale description keeps the verification busy long enough
    // to cancel while it runs.
    ASSERT_TRUE(vntest::TestSigningKey::instance().writeSigned(local(description()), "[stale]\n"));
    ASSERT_TRUE(vntest::writeBytes(local(description()), QByteArray(32 * 1024 * 1024, 'x')));
    publishSigned();
    auto task = makeTask();
    task->execute();
    // Waits until the last sub-task, the check, is running.
    ASSERT_TRUE(vntest::waitUntil(
        [&] { return !task->subtasks().isEmpty() && task->subtasks().last()->state() == TaskSpecification::RUNNING; },
        kWaitMs));
    task->cancel();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));
    // Gives any restart 100 ms to show up.
    vntest::waitUntil([] { return false; }, 100);

    EXPECT_EQ(task->state(), TaskSpecification::CANCELED);
    EXPECT_EQ(m_messages.count("Could not verify the product ini file. Retrying"), 0);
    // No request at all: the check that failed under the cancel did not start a fetch round.
    EXPECT_TRUE(m_server.requests().isEmpty());
}

} // namespace

/*
 * Tests one DownloadTaskSpecification against a local HTTP server. Covered are retries and their
 * texts, giving up after MAX_ATTEMPTS, the size limit for bodies whose size is unknown, idle
 * timeouts driven by progress polls, progress and total figures, and cancel or abort. The fixture
 * builds a task for "client/data.bin" at version 1234, saved as data.bin in a temporary directory,
 * and logs its message and error texts in one ordered list. Each parametrized suite runs one test
 * over several server faults or framings, with a per-case callback setting up the server before
 * the task starts.
 */
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "filebytes.h"
#include "httptestserver.h"
#include "waituntil.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

// Upper bound in milliseconds for waiting until a task ends or reaches a byte count.
constexpr int kWaitMs = 10000;
constexpr int kVersion = 1234;
const QString kPath = QStringLiteral("client/data.bin");
// The request path the server sees for kPath: "/" + kVersion + "/" + kPath.
const QString kUrlPath = QStringLiteral("/1234/client/data.bin");

// Deterministic content: byte i is (7i + i/251) mod 256.
QByteArray bodyOf(int n)
{
    QByteArray data(n, '\0');
    for (int i = 0; i < n; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
}

// The task's texts in order, errors marked.
struct TextLog {
    // Errors carry an "error: " prefix, so one list shows both which signal fired and in which
    // order.
    QStringList lines;
    void attach(TaskSpecification *task)
    {
        QObject::connect(task, &TaskSpecification::message, [this](const QString &m) { lines << m; });
        QObject::connect(task, &TaskSpecification::error, [this](const QString &m) { lines << "error: " + m; });
    }
};

class Download : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.listen());
        ASSERT_TRUE(m_dir.isValid());
        Configuration::s_channelBaseUrl = m_server.baseUrl();
    }

    // The default target file for makeTask.
    QString local(const QString &name = QStringLiteral("data.bin")) const { return m_dir.filePath(name); }

    // expectedSize -1 leaves the size unknown; the task's final progress equals the weight, e.g.
    // 0.5 by default.
    std::unique_ptr<DownloadTaskSpecification> makeTask(qint64 expectedSize = -1, qreal weight = 0.5,
                                                        const QString &path = kPath)
    {
        auto task = std::make_unique<DownloadTaskSpecification>(&m_manager, path, kVersion, local(), expectedSize,
                                                                nullptr, weight);
        m_log.attach(task.get());
        return task;
    }

    // Any state other than IDLE or RUNNING counts as ended, whether success or failure.
    static bool ended(const DownloadTaskSpecification &task)
    {
        return task.state() != TaskSpecification::IDLE && task.state() != TaskSpecification::RUNNING;
    }

    HttpTestServer m_server;
    QNetworkAccessManager m_manager;
    QTemporaryDir m_dir;
    TextLog m_log;
};

TEST_F(Download, OneFailureThenSuccessReportsTheReasonAndKeepsTheCount)
{
    const QByteArray body = bodyOf(10000);
    m_server.setBody(kUrlPath, body);
    // Only the first request fails, so the second attempt succeeds.
    m_server.failNext(kUrlPath, 404);
    auto task = makeTask();
    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));

    EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
    EXPECT_EQ(m_log.lines, (QStringList{"Downloading " + kPath, kPath + " returned 404",
                                        "Downloading " + kPath + " finished"}));
    EXPECT_EQ(vntest::readBytes(local()), body);
    // Two requests: the failed one and the retry.
    EXPECT_EQ(m_server.requestCount(kUrlPath), 2);
    // Success does not clear the count of failed attempts; reset does.
    EXPECT_EQ(task->retries(), 1);
    // With weight 0.5 a finished task reports progress 0.5.
    EXPECT_DOUBLE_EQ(task->progress(), 0.5);
    task->reset();
    EXPECT_EQ(task->retries(), 0);
    EXPECT_EQ(task->state(), TaskSpecification::IDLE);
}

// Names from the product description may hold "%"; the texts carry them as
// they are, and the request asks for exactly that name.
TEST_F(Download, PercentSignsInThePathReachTheServerAndTheTextsUnchanged)
{
    // The name holds "%2" and "%1", which QString::arg would treat as placeholders if the texts
    // were built with it.
    const QString path = QStringLiteral("client/100%2 done%1.bin");
    const QString urlPath = QStringLiteral("/1234/") + path;
    m_server.setBody(urlPath, bodyOf(100));
    m_server.failNext(urlPath, 404);
    auto task = makeTask(-1, 0.5, path);
    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));

    EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
    EXPECT_EQ(m_log.lines, (QStringList{"Downloading " + path, path + " returned 404",
                                        "Downloading " + path + " finished"}));
    // Both attempts asked for the name with its percent signs unchanged.
    EXPECT_EQ(m_server.requestCount(urlPath), 2);
}

struct GiveUpCase {
    const char *name;
    // Prepares the server's fault before the task starts.
    std::function<void(HttpTestServer &)> fault;
    // Passed to makeTask; -1 leaves the size unknown.
    qint64 expectedSize;
    QString reason; // one per attempt
};

class DownloadGivesUp : public Download, public ::testing::WithParamInterface<GiveUpCase>
{
};

TEST_P(DownloadGivesUp, AfterFiveFailedAttemptsWithEveryReasonAndNoFileLeft)
{
    m_server.setBody(kUrlPath, bodyOf(3000));
    // Each fault covers all five attempts, so the task must give up.
    GetParam().fault(m_server);
    auto task = makeTask(GetParam().expectedSize);
    // Giving up emits canceled exactly once.
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));

    QStringList expected{"Downloading " + kPath};
    // One reason line per attempt, then the final refusal.
    for (int i = 0; i < DownloadTaskSpecification::MAX_ATTEMPTS; ++i)
        expected << GetParam().reason;
    expected << "Unable to download " + kPath;
    EXPECT_EQ(m_log.lines, expected);
    EXPECT_EQ(task->state(), TaskSpecification::FAILED);
    EXPECT_EQ(canceled.count(), 1);
    // Five requests, one for each attempt.
    EXPECT_EQ(m_server.requestCount(kUrlPath), 5);
    // No partial file is left behind.
    EXPECT_FALSE(QFile::exists(local()));
}

INSTANTIATE_TEST_SUITE_P(
    , DownloadGivesUp,
    ::testing::Values(
        GiveUpCase{"not_found", [](HttpTestServer &s) { s.failNext(kUrlPath, 404, 5); }, -1, kPath + " returned 404"},
        GiveUpCase{"server_error", [](HttpTestServer &s) { s.failNext(kUrlPath, 500, 5); }, -1,
                   kPath + " returned 500"},
        GiveUpCase{"partial_content_is_no_success", [](HttpTestServer &s) { s.failNext(kUrlPath, 206, 5); }, -1,
                   kPath + " returned 206"},
        GiveUpCase{"redirect_is_not_followed", [](HttpTestServer &s) { s.failNext(kUrlPath, 301, 5); }, -1,
                   kPath + " returned 301"},
        // A server must not fill the disk through a file of known size.
        GiveUpCase{"more_bytes_than_expected", [](HttpTestServer &) {}, 1000,
                   "file " + kPath + ": more bytes than expected"}),
    [](const ::testing::TestParamInfo<GiveUpCase> &info) { return std::string(info.param.name); });

// Largest size the local file and the task's count reach while the event
// loop runs; sampled between the network's events, where a write could
// have piled up.
struct DiskWatch {
    // Largest value sampled from the file size and, if given, the task's byte count.
    qint64 largest = 0;
    QTimer timer;
    // written is optional; without it only the file's size on disk is sampled.
    DiskWatch(const QString &file, const std::function<qint64()> &written = {})
    {
        QObject::connect(&timer, &QTimer::timeout, [this, file, written] {
            largest = std::max(largest, QFileInfo(file).size());
            if (written)
                largest = std::max(largest, written());
        });
        // Sampling every 1 ms between network events catches a write that briefly exceeds the
        // limit.
        timer.start(1);
    }
};

struct LimitCase {
    const char *name;
    // Sets the server's framing or endless mode before the task starts.
    std::function<void(HttpTestServer &)> serve;
};

class DownloadSizeLimit : public Download, public ::testing::WithParamInterface<LimitCase>
{
};

// A file of unknown size must not fill the disk, however the server frames
// or encodes the body.
TEST_P(DownloadSizeLimit, EachAttemptFailsAtTheLimitWithNoMoreOnDisk)
{
    constexpr qint64 limit = 100000;
    // One byte more than the limit, so every attempt must stop at it.
    m_server.setBody(kUrlPath, bodyOf(limit + 1));
    GetParam().serve(m_server);
    auto task = makeTask();
    task->setSizeLimit(limit);
    // Samples both the file on disk and the task's own count.
    DiskWatch disk(local(), [&] { return task->bytesWritten(); });
    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));

    QStringList expected{"Downloading " + kPath};
    for (int i = 0; i < DownloadTaskSpecification::MAX_ATTEMPTS; ++i)
        expected << "file " + kPath + ": more than 100000 bytes";
    expected << "Unable to download " + kPath;
    EXPECT_EQ(m_log.lines, expected);
    EXPECT_EQ(task->state(), TaskSpecification::FAILED);
    // The attempts are counted by the lines above. The server may see a few
    // more requests: when a close-delimited answer and the connection's end
    // reach the network library before it has read the answer (seen under an
    // emulator on a busy machine), it sends the same GET again on its own, at
    // most three times.
    EXPECT_GE(m_server.requestCount(kUrlPath), DownloadTaskSpecification::MAX_ATTEMPTS);
    EXPECT_LE(m_server.requestCount(kUrlPath), 4 * DownloadTaskSpecification::MAX_ATTEMPTS);
    // Neither the file nor the count ever went past the limit.
    EXPECT_LE(disk.largest, limit);
    EXPECT_FALSE(QFile::exists(local()));
    // Asked for the stored bytes, the network library inflates nothing.
    EXPECT_EQ(m_server.acceptEncoding(kUrlPath), "identity");
}

INSTANTIATE_TEST_SUITE_P(
    , DownloadSizeLimit,
    ::testing::Values(
        LimitCase{"one_byte_over_announced", [](HttpTestServer &) {}},
        LimitCase{"one_byte_over_unannounced", [](HttpTestServer &s) { s.setSendContentLength(false); }},
        LimitCase{"endless_announcing_a_terabyte",
                  [](HttpTestServer &s) { s.setEndless(kUrlPath, HttpTestServer::Framing::ContentLength); }},
        LimitCase{"endless_without_length",
                  [](HttpTestServer &s) { s.setEndless(kUrlPath, HttpTestServer::Framing::CloseDelimited); }},
        LimitCase{"endless_chunked",
                  [](HttpTestServer &s) { s.setEndless(kUrlPath, HttpTestServer::Framing::Chunked); }},
        // Sent compressed although identity was asked for: counted as sent.
        LimitCase{"endless_gzip_without_length",
                  [](HttpTestServer &s) { s.setEndless(kUrlPath, HttpTestServer::Framing::CloseDelimited, true); }},
        LimitCase{"endless_gzip_chunked",
                  [](HttpTestServer &s) { s.setEndless(kUrlPath, HttpTestServer::Framing::Chunked, true); }}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

TEST_F(Download, BodyAtTheLimitIsStoredAndEveryDownloadAsksForIdentity)
{
    const QByteArray body = bodyOf(100000);
    m_server.setBody(kUrlPath, body);
    for (const bool sendLength : {true, false}) {
        SCOPED_TRACE(sendLength ? "announced" : "unannounced");
        m_server.setSendContentLength(sendLength);
        auto task = makeTask();
        // The limit equals the body size, so a body exactly at the limit is accepted.
        task->setSizeLimit(body.size());
        task->execute();
        ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));
        EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
        // The same local file is reused for both runs and must hold the full body each time.
        EXPECT_EQ(vntest::readBytes(local()), body);
        EXPECT_EQ(m_server.acceptEncoding(kUrlPath), "identity");
    }

    // A payload, of known size and digest, too: the network library would
    // otherwise inflate whatever the server compressed, in memory.
    auto payload = makeTask(body.size());
    payload->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*payload); }, kWaitMs));
    EXPECT_EQ(payload->state(), TaskSpecification::FINISHED);
    EXPECT_EQ(m_server.acceptEncoding(kUrlPath), "identity");
}

TEST_F(Download, ConnectionDroppedMidBodyIsRetriedFromAnEmptyFile)
{
    const QByteArray body = bodyOf(50000);
    m_server.setBody(kUrlPath, body);
    // Two responses are cut off partway through the body; the third is whole.
    m_server.dropNext(kUrlPath, 20000, 2);
    auto task = makeTask(body.size());
    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));
    EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
    // Each dropped connection counts as one retry.
    EXPECT_EQ(task->retries(), 2);
    EXPECT_EQ(vntest::readBytes(local()), body) << "a restart must not append to the partial file";
}

TEST_F(Download, StallTimesOutOnThe16thPollAndRestartsFromZero)
{
    const QByteArray body = bodyOf(20000);
    m_server.setBody(kUrlPath, body);
    // The first response sends 5000 bytes and then stalls.
    m_server.stallNext(kUrlPath, 5000);
    auto task = makeTask();
    QList<double> progress;
    QObject::connect(task.get(), &TaskSpecification::updateProgress, [&](double p) { progress << p; });
    task->execute();
    // Waits until the stalled part is on disk.
    ASSERT_TRUE(vntest::waitUntil([&] { return task->bytesWritten() == 5000; }, kWaitMs));
    EXPECT_EQ(task->expectedSize(), body.size()) << "the announced length becomes the expected size";
    // Runs the loop for 50 ms so nothing more can arrive before polling.
    vntest::waitUntil([] { return false; }, 50); // nothing more arrives

    quint64 done = 0, total = 0, speed = 0;
    // The first poll reports the 5000 bytes already received as speed, the later ones 0;
    // downloading stays true through IDLE_POLL_LIMIT polls.
    for (int poll = 1; poll <= DownloadTaskSpecification::IDLE_POLL_LIMIT; ++poll) {
        bool downloading = false;
        task->getDownloadProgress(done, total, speed, downloading);
        ASSERT_TRUE(downloading) << "poll " << poll;
        EXPECT_EQ(speed, poll == 1 ? 5000u : 0u);
    }
    EXPECT_FALSE(m_log.lines.contains("file " + kPath + " timed out"));
    EXPECT_EQ(done, 5000u);
    EXPECT_EQ(total, 20000u);

    progress.clear();
    bool downloading = false;
    // The poll after those times the transfer out: progress drops to 0, the written count and the
    // announced size are reset, and a new request starts.
    task->getDownloadProgress(done, total, speed, downloading);
    EXPECT_FALSE(downloading);
    EXPECT_TRUE(m_log.lines.contains("file " + kPath + " timed out"));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_DOUBLE_EQ(progress.first(), 0.0);
    EXPECT_EQ(task->bytesWritten(), 0);
    EXPECT_EQ(task->expectedSize(), -1) << "a restart forgets the announced length";

    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));
    EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
    // Two requests: the stalled one and the restart, which then delivers the whole body.
    EXPECT_EQ(m_server.requestCount(kUrlPath), 2);
    EXPECT_EQ(vntest::readBytes(local()), body);
}

TEST_F(Download, WithoutPollsNothingTimesOutAndPollsOfAnIdleTaskCountNothing)
{
    auto task = makeTask();
    quint64 done = 0, total = 0, speed = 0;
    // Polls before execute find no transfer, so they leave nothing to time out later.
    for (int i = 0; i < 40; ++i) {
        bool downloading = false;
        task->getDownloadProgress(done, total, speed, downloading);
        EXPECT_FALSE(downloading);
    }
    m_server.setBody(kUrlPath, bodyOf(100));
    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));
    EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
    // Those earlier polls caused no retry.
    EXPECT_EQ(task->retries(), 0);
}

struct FigureCase {
    const char *name;
    int bodySize;
    bool sendLength;
    qint64 expectedSize;
    // Whether any progress value is emitted before the final 1.0.
    bool intermediateProgress;
    // The total that getDownloadProgress must report once the task has finished.
    quint64 reportedTotal;
};

class DownloadFigures : public Download, public ::testing::WithParamInterface<FigureCase>
{
};

TEST_P(DownloadFigures, ProgressAndTotalsFollowTheKnownSize)
{
    const FigureCase &c = GetParam();
    const QByteArray body = bodyOf(c.bodySize);
    m_server.setBody(kUrlPath, body);
    m_server.setSendContentLength(c.sendLength);
    // 8192-byte chunks split 100000 bytes into 13 pieces (12 × 8192 + 1696), giving several
    // progress events when the length is known.
    m_server.setChunkSize(8192);
    auto task = makeTask(c.expectedSize, 1.0);
    QList<double> progress;
    QObject::connect(task.get(), &TaskSpecification::updateProgress, [&](double p) { progress << p; });
    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*task); }, kWaitMs));

    EXPECT_EQ(task->state(), TaskSpecification::FINISHED);
    EXPECT_EQ(vntest::readBytes(local()), body);
    EXPECT_TRUE(QFile::exists(local()));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
    // Intermediate progress appears only when a total is known before the end.
    EXPECT_EQ(progress.size() > 1, c.intermediateProgress);
    // Progress never goes backwards.
    for (int i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1], progress[i]);
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    task->getDownloadProgress(done, total, speed, downloading);
    EXPECT_EQ(done, quint64(c.bodySize));
    EXPECT_EQ(total, c.reportedTotal);
    EXPECT_FALSE(downloading);
}

INSTANTIATE_TEST_SUITE_P(
    , DownloadFigures,
    ::testing::Values(FigureCase{"announced_length_becomes_the_total", 100000, true, -1, true, 100000},
                      FigureCase{"given_size_is_kept", 100000, true, 100000, true, 100000},
                      // The network library announces the received length at the end.
                      FigureCase{"unknown_length_gives_no_intermediate_progress", 100000, false, -1, false, 100000},
                      FigureCase{"zero_length_file_finishes_empty", 0, true, -1, false, 0}),
    [](const ::testing::TestParamInfo<FigureCase> &info) { return std::string(info.param.name); });

TEST_F(Download, MissingDirectoryIsAnErrorWithoutAnyRequest)
{
    const QString file = m_dir.filePath("absent/data.bin");
    // The task does not create the missing directory, so opening the file fails.
    DownloadTaskSpecification task(&m_manager, kPath, kVersion, file, -1, nullptr, 1.0);
    m_log.attach(&task);
    task.execute();
    // The failure is reported synchronously inside execute.
    EXPECT_EQ(task.state(), TaskSpecification::FAILED);
    EXPECT_EQ(m_log.lines, (QStringList{"Downloading " + kPath, "error: Unable to create file " + file + " for saving"}));
    // Runs the loop for 100 ms so a stray request would have reached the server.
    vntest::waitUntil([] { return false; }, 100);
    EXPECT_TRUE(m_server.requests().isEmpty());
}

TEST_F(Download, CancelRemovesThePartialFileAndCancelBeforeStartOnlyNotes)
{
    m_server.setBody(kUrlPath, bodyOf(20000));
    m_server.stallNext(kUrlPath, 6000);
    auto task = makeTask();
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);

    // Cancel before start only notes the request: the state stays IDLE and no canceled signal
    // fires.
    task->cancel();
    EXPECT_TRUE(task->cancelRequested());
    EXPECT_EQ(task->state(), TaskSpecification::IDLE);
    EXPECT_EQ(canceled.count(), 0);
    // The task is reset before it runs.
    task->reset();

    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return task->bytesWritten() == 6000; }, kWaitMs));
    ASSERT_TRUE(QFile::exists(local()));
    // Cancel during a transfer ends it as CANCELED, emits canceled once and removes the partial
    // file.
    task->cancel();
    EXPECT_EQ(task->state(), TaskSpecification::CANCELED);
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_FALSE(QFile::exists(local()));
    EXPECT_FALSE(task->transferActive());
}

TEST_F(Download, AnotherTaskFailingAbortsTheTransfer)
{
    m_server.setBody(kUrlPath, bodyOf(20000));
    m_server.stallNext(kUrlPath, 6000);
    auto task = makeTask();
    task->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return task->bytesWritten() == 6000; }, kWaitMs));
    // Abort on another task's failure ends as FAILED rather than CANCELED and removes the partial
    // file.
    task->handleOtherTaskCancelled(nullptr);
    EXPECT_EQ(task->state(), TaskSpecification::FAILED);
    EXPECT_EQ(m_log.lines.last(), "Abort downloading " + kPath);
    EXPECT_FALSE(QFile::exists(local()));
}

} // namespace

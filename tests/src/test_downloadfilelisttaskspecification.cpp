/*
 * Tests fetching a whole list of download entries. The fixture serves each body from a local HTTP
 * server under /<version>/<section>/<name> and records the entry with the body's SHA-512 digest
 * and size. It then builds a DownloadFileListTaskSpecification over the shared entry list, network
 * manager and configuration. Failures found before any request are checked right after execute();
 * otherwise the event loop runs until the list leaves IDLE and RUNNING. Results come from the
 * collected texts, the files under the temporary directory, the server's request log and the
 * list's download figures.
 */
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "downloadtaskspecification.h"
#include "filebytes.h"
#include "httptestserver.h"
#include "testrelease.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace {

// Upper bound in milliseconds both for waiting until a task ends and for TearDown's wait on the
// global thread pool.
constexpr int kWaitMs = 20000;
// Written into the configuration and used as the first segment of every served path, e.g.
// "/77/client/a/b/x".
constexpr int kVersion = 77;

// Deterministic content: byte i is (13i + 101·seed + i/509) mod 256, so equal sizes with different
// seeds differ; for i = 0 and seed 1 the byte is 101.
QByteArray bodyOf(int n, int seed)
{
    QByteArray data(n, '\0');
    for (int i = 0; i < n; ++i)
        data[i] = static_cast<char>((i * 13 + seed * 101 + i / 509) & 0xff);
    return data;
}

class DownloadList : public ::testing::Test
{
protected:
    // Each test starts from six streams and a fresh temporary destination; tests that need other
    // parallelism overwrite m_streams before makeList.
    void SetUp() override
    {
        ASSERT_TRUE(m_server.listen());
        ASSERT_TRUE(m_temp.isValid());
        // The base URL is a static member, so each SetUp points it at this test's own server
        // before any task is built.
        Configuration::s_channelBaseUrl = m_server.baseUrl();
        m_config.m_tempDir = m_temp.path();
        m_config.m_versionNumber = kVersion;
        m_config.m_streams = 6;
    }
    // Waits at most kWaitMs for the global pool before the fixture's members are destroyed.
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(kWaitMs); }

    // Serves a body for section/name and lists it with its true digest.
    void addFile(const QString &section, const QString &name, const QByteArray &body)
    {
        // The digest is taken from the served body, so an entry matches what the server sends
        // unless a test alters the server or the entry afterwards.
        m_server.setBody(urlPath(section, name), body);
        m_entries.append(DownloadEntry{section, name, vntest::sha512Hex(body), quint64(body.size())});
    }
    static QString urlPath(const QString &section, const QString &name)
    {
        // The first arg fills %1 with the version and the two-string arg fills %2 and %3;
        // ("client", "a/b/x") gives "/77/client/a/b/x".
        return QStringLiteral("/%1/%2/%3").arg(kVersion).arg(section, name);
    }

    std::unique_ptr<DownloadFileListTaskSpecification> makeList()
    {
        // The list holds pointers to fixture members, so the fixture must outlive it; each test's
        // unique_ptr is destroyed first.
        auto list = std::make_unique<DownloadFileListTaskSpecification>(&m_entries, &m_manager, &m_config, nullptr, 1.0);
        // Texts are kept in emission order; tests compare the whole list or look for single
        // entries.
        QObject::connect(list.get(), &TaskSpecification::message, [this](const QString &m) { m_messages << m; });
        return list;
    }
    static bool ended(const TaskSpecification &task)
    {
        // FINISHED, FAILED and CANCELED all count as ended, so every wait stops on success or
        // failure alike.
        return task.state() != TaskSpecification::IDLE && task.state() != TaskSpecification::RUNNING;
    }
    static QList<DownloadTaskSpecification *> downloads(const DownloadFileListTaskSpecification &list)
    {
        QList<DownloadTaskSpecification *> out;
        for (TaskSpecification *t : list.subtasks()) {
            auto *file = qobject_cast<DownloadFileTaskSpecification *>(t);
            if (file && file->downloadTask())
                out << file->downloadTask();
        }
        return out;
    }

    HttpTestServer m_server;
    QNetworkAccessManager m_manager;
    QTemporaryDir m_temp;
    Configuration m_config;
    // Read by the list through a pointer, so a test may change an entry, such as clearing its
    // checksum, between addFile and execute.
    QList<DownloadEntry> m_entries;
    QStringList m_messages;
};

TEST_F(DownloadList, EmptyListFinishesWithOneMessageAndTouchesNothing)
{
    auto list = makeList();
    // With no entries, execute finishes synchronously, so the state is checked without waiting.
    list->execute();
    EXPECT_EQ(list->state(), TaskSpecification::FINISHED);
    EXPECT_DOUBLE_EQ(list->progress(), 1.0);
    EXPECT_EQ(m_messages, QStringList{"No downloads needed"});
    // An empty temporary directory shows that no directory or file was made.
    EXPECT_TRUE(QDir(m_temp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(DownloadList, FetchesEveryFileIntoItsDirectoryAndReportsListedTotals)
{
    addFile("client", "a/b/x", bodyOf(30000, 1));
    addFile("client", "a/b/y", bodyOf(20000, 2));
    addFile("data", "z", bodyOf(10000, 3));
    // The total is the sum of the listed sizes, whatever the server announces.
    m_server.setSendContentLength(false);
    auto list = makeList();
    list->execute();
    // The three files arrive over several transfers, so the test waits for the list to end.
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*list); }, kWaitMs));

    EXPECT_EQ(list->state(), TaskSpecification::FINISHED);
    EXPECT_DOUBLE_EQ(list->progress(), 1.0);
    // Only the first text is fixed; later per-file texts are not checked.
    EXPECT_EQ(m_messages.first(), "Downloading files");
    // The nested name must be created as subdirectories a/b under the temporary directory.
    EXPECT_EQ(vntest::readBytes(m_temp.filePath("a/b/x")), bodyOf(30000, 1));
    EXPECT_EQ(vntest::readBytes(m_temp.filePath("a/b/y")), bodyOf(20000, 2));
    EXPECT_EQ(vntest::readBytes(m_temp.filePath("z")), bodyOf(10000, 3));
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    list->getDownloadProgress(done, total, speed, downloading);
    // The listed sizes add up to 30000 + 20000 + 10000 = 60000, although the server sent no
    // lengths.
    EXPECT_EQ(total, 60000u);
    EXPECT_EQ(done, 60000u);
}

TEST_F(DownloadList, DirectoryThatCannotBeMadeFailsBeforeAnyRequest)
{
    addFile("client", "a/b/x", bodyOf(100, 1));
    // A plain file named "a" makes creating the directory a/b fail.
    ASSERT_TRUE(QFile(m_temp.filePath("a")).open(QIODevice::WriteOnly)); // a file where a directory must go
    auto list = makeList();
    list->execute();
    // Checked right after execute: the directory failure is reported synchronously.
    EXPECT_EQ(list->state(), TaskSpecification::FAILED);
    // The text carries the canonical path, which differs from m_temp.path() when the temporary
    // directory lies behind a symbolic link.
    EXPECT_EQ(m_messages, QStringList{"Could not create dir " + QDir(m_temp.path()).canonicalPath() + "/a/b"});
    // A predicate that is never true just runs the event loop for 100 ms, long enough for a stray
    // request to reach the server before it is checked.
    vntest::waitUntil([] { return false; }, 100);
    EXPECT_TRUE(m_server.requests().isEmpty());
}

TEST_F(DownloadList, NamesLeadingOutOfTheTemporaryDirectoryAreRefusedBeforeAnyRequest)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    // "link/escape" looks like a name inside the temporary directory but resolves into the outside
    // one.
    ASSERT_TRUE(QFile::link(outside.path(), m_temp.filePath("link")));
    // Three ways out: a parent reference, a symbolic link and an absolute path.
    for (const QString &name : {QStringLiteral("../escape"), QStringLiteral("link/escape"), QStringLiteral("/abs")}) {
        m_entries.clear();
        m_messages.clear();
        // A valid entry listed first shows that the whole list is checked before even its first
        // file is requested.
        addFile("client", "fine", bodyOf(100, 1));
        addFile("client", name, bodyOf(100, 2));
        auto list = makeList();
        list->execute();
        EXPECT_EQ(list->state(), TaskSpecification::FAILED) << name.toStdString();
        // The refusal must be the only text, so no "Downloading files" precedes it.
        ASSERT_EQ(m_messages.size(), 1);
        EXPECT_TRUE(m_messages.first().startsWith("Refused path '" + name + "'")) << m_messages.first().toStdString();
    }
    vntest::waitUntil([] { return false; }, 100);
    EXPECT_TRUE(m_server.requests().isEmpty());
    // Nothing was written through the link.
    EXPECT_TRUE(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(DownloadList, NeverMoreTransfersThanStreamsAndTheNextStartsWhenOneEnds)
{
    m_config.m_streams = 2;
    for (int i = 0; i < 5; ++i)
        addFile("client", QStringLiteral("f%1").arg(i), bodyOf(5000, i));
    // Each answer is held for 60 ms, so the first two transfers stay open long enough for an early
    // third request to overlap them.
    m_server.setResponseDelay(60);
    auto list = makeList();
    QStringList events;
    QObject::connect(&m_server, &HttpTestServer::requestReceived, [&](const QString &p) { events << "request " + p; });
    QObject::connect(&m_server, &HttpTestServer::responseSent, [&](const QString &p) { events << "sent " + p; });
    list->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*list); }, kWaitMs));

    EXPECT_EQ(list->state(), TaskSpecification::FINISHED);
    // Exactly 2 also shows that both streams were used.
    EXPECT_EQ(m_server.maxConcurrent(), 2);
    // The third request comes only after one of the first two answers.
    const int third = events.indexOf("request " + urlPath("client", "f2"));
    ASSERT_GE(third, 0);
    // At least one "sent" event must come before the third request.
    EXPECT_GE(events.mid(0, third).filter("sent ").size(), 1) << events.join('\n').toStdString();
}

TEST_F(DownloadList, QueuedRequestsNeverTimeOutWithTenStreams)
{
    // The network manager opens six connections per host and queues the
    // rest. Polls run whenever every open transfer has made progress, so a
    // transfer that receives nothing for 16 polls can only be a queued one
    // (with ten transfers started at once, four would time out here).
    m_config.m_streams = 10;
    // Ten 1 MiB files; with 4 KiB chunks each arrives in 256 pieces.
    for (int i = 0; i < 10; ++i)
        addFile("client", QStringLiteral("f%1").arg(i), bodyOf(1024 * 1024, i));
    m_server.setChunkSize(4 * 1024);
    // Paced, so that a loaded machine cannot finish in a handful of polls.
    m_server.setChunkInterval(1);
    auto list = makeList();
    list->execute();

    // Bytes written per transfer at the end of the previous poll.
    QHash<DownloadTaskSpecification *, qint64> seen;
    // Open: the server has the request. A queued request is polled like
    // the others but not waited for.
    auto everyOpenTransferMoved = [&] {
        int running = 0;
        for (DownloadTaskSpecification *d : downloads(*list)) {
            // Transfers the server has not yet seen a request for are still queued in the network
            // manager and are not waited for.
            if (d->state() != TaskSpecification::RUNNING
                || m_server.requestCount(QStringLiteral("/%1/%2").arg(kVersion).arg(d->path())) == 0)
                continue;
            ++running;
            if (d->bytesWritten() <= seen.value(d, 0))
                return false;
        }
        // With no open transfer, nothing counts as moved, so the poll waits out its deadline.
        return running > 0;
    };
    int polls = 0;
    // The 5000-poll cap keeps the loop bounded if the list never ends.
    while (!ended(*list) && polls < 5000) {
        // Each poll waits at most 300 ms for every open transfer to move.
        QDeadlineTimer deadline(300);
        do {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        } while (!ended(*list) && !everyOpenTransferMoved() && !deadline.hasExpired());
        for (DownloadTaskSpecification *d : downloads(*list))
            seen[d] = d->bytesWritten();
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        // This call is the poll that advances the transfers' idle counts; its figures are not
        // checked.
        list->getDownloadProgress(done, total, speed, downloading);
        ++polls;

    }
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*list); }, kWaitMs));
    EXPECT_EQ(list->state(), TaskSpecification::FINISHED);
    EXPECT_TRUE(m_messages.filter("timed out").isEmpty()) << m_messages.join('\n').toStdString();
    // At least IDLE_POLL_LIMIT + 2 polls are needed before a queued transfer could have timed out,
    // so fewer would prove nothing.
    EXPECT_GT(polls, DownloadTaskSpecification::IDLE_POLL_LIMIT + 1) << "too few polls to show anything";
    // Even with ten streams, open requests stay within MAX_PARALLEL_DOWNLOADS.
    EXPECT_LE(m_server.maxConcurrent(), DownloadFileListTaskSpecification::MAX_PARALLEL_DOWNLOADS);
}

TEST_F(DownloadList, DigestMismatchStopsTheListAndLeavesNoMismatchingFile)
{
    // With one stream the files are fetched one after another, so "three" is requested only after
    // "two" has ended.
    m_config.m_streams = 1;
    addFile("client", "one", bodyOf(4000, 1));
    addFile("client", "two", bodyOf(4000, 2));
    addFile("client", "three", bodyOf(4000, 3));
    // The served bytes of "two" no longer match its listed digest.
    m_server.corruptByte(urlPath("client", "two"), 1234);
    auto list = makeList();
    list->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*list); }, kWaitMs));

    EXPECT_EQ(list->state(), TaskSpecification::FAILED);
    EXPECT_TRUE(m_messages.contains("Signature check failed for " + m_temp.filePath("two")));
    // The file that failed its check is removed.
    EXPECT_FALSE(QFile::exists(m_temp.filePath("two")));
    EXPECT_EQ(vntest::readBytes(m_temp.filePath("one")), bodyOf(4000, 1));
    // After the failure the list starts no further file.
    EXPECT_EQ(m_server.requestCount(urlPath("client", "three")), 0);
}

TEST_F(DownloadList, EmptyDigestNeedsASignatureThatPayloadsDoNotHave)
{
    addFile("client", "unsigned", bodyOf(100, 1));
    m_entries[0].checksum.clear();
    auto list = makeList();
    list->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*list); }, kWaitMs));
    EXPECT_EQ(list->state(), TaskSpecification::FAILED);
    EXPECT_TRUE(m_messages.contains("Could not open file " + m_temp.filePath("unsigned") + ".sig for reading"));
    EXPECT_TRUE(m_messages.contains("Signature check failed for " + m_temp.filePath("unsigned")));
    EXPECT_FALSE(QFile::exists(m_temp.filePath("unsigned")));
}

TEST_F(DownloadList, AFileThatKeepsFailingAbortsTheOthersAndStartsNoMore)
{
    m_config.m_streams = 2;
    addFile("client", "broken", bodyOf(1000, 1));
    addFile("client", "slow", bodyOf(50000, 2));
    addFile("client", "later", bodyOf(1000, 3));
    // "broken" answers 404 on five attempts, so it gives up.
    m_server.failNext(urlPath("client", "broken"), 404, 5);
    // "slow" sends 1000 bytes and then stays open, so it is still running when "broken" fails.
    m_server.stallNext(urlPath("client", "slow"), 1000);
    m_server.setResponseDelay(20); // the stalled transfer is open before "broken" gives up
    auto list = makeList();
    list->execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return ended(*list); }, kWaitMs));

    EXPECT_EQ(list->state(), TaskSpecification::FAILED);
    EXPECT_TRUE(m_messages.contains("Unable to download client/broken"));
    // The running transfer is aborted with its own text, and its partial file is removed.
    EXPECT_TRUE(m_messages.contains("Abort downloading client/slow"));
    EXPECT_FALSE(QFile::exists(m_temp.filePath("slow")));
    // "later" waits for a free stream, which it never gets once the list has failed.
    EXPECT_EQ(m_server.requestCount(urlPath("client", "later")), 0);
}

} // namespace

/*
 * Checks the fault-injecting HTTP server that the download tests rely on, by fetching from it with
 * a real QNetworkAccessManager and comparing the status, the body and the server's own request
 * record. The fetch helper makes each asynchronous request blocking: it spins a local event loop
 * until the reply finishes or a timer fires, then copies out what arrived. The first test takes
 * one server through served files and fixed bodies, refused paths, queued failures, a corrupted
 * byte, dropped connections and a stall. The second sends four requests at once to a delayed body
 * to check concurrency counting and answers without a length header.
 */
#include "httptestserver.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// One reply's outcome, copied before the reply is scheduled for deletion, so callers never hold
// the QNetworkReply itself.
struct Fetched
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Stays 0 when no HTTP status arrived, as after a timeout, because toInt on an invalid
    // attribute gives 0.
    int status = 0;
    QByteArray body;
    // True when the timer, not the reply, ended the wait.
    bool timedOut = false;
};

// Blocks until the reply finishes or timeoutMs passes, whichever quits the loop first. On timeout
// the reply is aborted, and the error, status and whatever body was buffered are read afterwards.
Fetched fetch(QNetworkAccessManager &manager, const QString &url, int timeoutMs = 5000)
{
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop is the timer's context, so a timer still pending when this call returns is dropped
    // together with the loop.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    Fetched f;
    // isFinished is what tells apart the two ways out of exec.
    f.timedOut = !reply->isFinished();
    if (f.timedOut)
        reply->abort();
    f.error = reply->error();
    f.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    f.body = reply->readAll();
    // Freed later from the event loop, after every field has been copied out.
    reply->deleteLater();
    return f;
}

} // namespace

// The server's faults have to be real, or every download test built on it
// would pass for the wrong reason.
TEST(HttpTestServer, ServesAndMisbehavesAsTold)
{
    // The 200000-byte file has a space in its name, so the URL must be percent-encoded and the
    // server must decode it; the request record holds the decoded path.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QDir(root.path()).mkpath("7/client");
    QFile file(root.path() + "/7/client/a b.bin");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(200000, 'x'));
    file.close();

    HttpTestServer server;
    // baseUrl is read only after listen has succeeded.
    ASSERT_TRUE(server.listen());
    server.setRoot(root.path());
    server.setBody("/fixed", "hello");
    QNetworkAccessManager manager;
    const QString base = server.baseUrl();

    Fetched f = fetch(manager, base + "7/client/a%20b.bin");
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, QByteArray(200000, 'x'));
    EXPECT_EQ(server.requests().last(), "/7/client/a b.bin");

    EXPECT_EQ(fetch(manager, base + "missing").status, 404);
    // A path that tries to climb above the root gets 404, like a missing file.
    EXPECT_EQ(fetch(manager, base + "../etc/passwd").status, 404);

    // The next two requests to /fixed get 503, the third is served normally, and all three are
    // counted by requestCount.
    server.failNext("/fixed", 503, 2);
    EXPECT_EQ(fetch(manager, base + "fixed").status, 503);
    EXPECT_EQ(fetch(manager, base + "fixed").status, 503);
    f = fetch(manager, base + "fixed");
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "hello");
    EXPECT_EQ(server.requestCount("/fixed"), 3);

    // Offset 1 of the "hello" body comes back altered, and it stays that way until clearFaults.
    server.corruptByte("/fixed", 1);
    EXPECT_EQ(fetch(manager, base + "fixed").body, QByteArray("h\x9allo"));
    server.clearFaults();

    // Qt sends a request again by itself after an early end of the
    // connection, so drop the repeats too.
    server.dropNext("/7/client/a b.bin", 1000, 5);
    // The drop covers up to five requests of this path, each cut after 1000 of the 200000 bytes.
    f = fetch(manager, base + "7/client/a%20b.bin");
    // Whether Qt calls the early end an error depends on timing; the
    // client never gets more than the first bytes.
    EXPECT_LE(f.body.size(), 1000);
    // At least the first request and Qt's own resend.
    EXPECT_GE(server.requestCount("/7/client/a b.bin"), 2);

    // The stalled request is never answered, so the 500 ms client timeout ends the wait while the
    // connection is still open on the server.
    server.stallNext("/fixed", 2);
    f = fetch(manager, base + "fixed", 500);
    EXPECT_TRUE(f.timedOut);
    // The stalled connection still counts as active after the client gave up; close releases it.
    EXPECT_EQ(server.activeCount(), 1);
    server.close();
    EXPECT_EQ(server.activeCount(), 0);
}

TEST(HttpTestServer, CountsConcurrentAnswersAndCanOmitLength)
{
    HttpTestServer server;
    ASSERT_TRUE(server.listen());
    server.setBody("/x", QByteArray(1000, 'y'));
    // Every answer waits 200 ms, so four requests sent back to back are all open at the same
    // moment.
    server.setResponseDelay(200);
    // Without Content-Length the body ends when the server closes the connection.
    server.setSendContentLength(false);
    QNetworkAccessManager manager;

    QList<QNetworkReply *> replies;
    // All four gets are issued before the loop runs. The manager opens several connections per
    // host in parallel, and the test expects all four to be in flight together.
    for (int i = 0; i < 4; ++i)
        replies.append(manager.get(QNetworkRequest(QUrl(server.baseUrl() + "x"))));
    QEventLoop loop;
    int done = 0;
    for (QNetworkReply *r : replies)
        QObject::connect(r, &QNetworkReply::finished, &loop, [&] { if (++done == 4) loop.quit(); });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_EQ(done, 4);
    EXPECT_EQ(server.maxConcurrent(), 4);
    for (QNetworkReply *r : replies) {
        EXPECT_FALSE(r->header(QNetworkRequest::ContentLengthHeader).isValid());
        EXPECT_EQ(r->readAll(), QByteArray(1000, 'y'));
        // Deleted here, by the test, rather than left to the manager.
        delete r;
    }
}

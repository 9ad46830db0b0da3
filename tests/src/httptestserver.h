#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

// A scriptable HTTP/1.1 server on 127.0.0.1 for the tests. It answers GET
// requests with files below a root directory or with fixed bodies, and can be
// told to misbehave for a path: answer with another status, stall, drop the
// connection, flip a byte, leave out or misstate Content-Length, or hold every
// answer back for a while. Every response closes its connection.
//
// Paths are URL paths as the client sends them, percent-decoded, with their
// leading slash ("/1234/client/update"). Everything runs on the thread that
// owns the server, so the tests drive it through their own event loop.
class HttpTestServer : public QObject
{
    Q_OBJECT

public:
    explicit HttpTestServer(QObject *parent = nullptr);
    ~HttpTestServer() override;

    // Listens on 127.0.0.1 on a port the system picks.
    bool listen();
    // Stops listening and closes every open connection, stalled ones included.
    void close();
    quint16 port() const;
    // "http://127.0.0.1:<port>/"
    QString baseUrl() const;

    // Files are served from below this directory ("/a/b" -> dir + "/a/b").
    void setRoot(const QString &dir);
    // A fixed body for a path; takes precedence over the root directory.
    void setBody(const QString &path, const QByteArray &body);
    void removeBody(const QString &path);

    // The next `times` requests for path are answered with this status and a
    // short text body instead of the content.
    void failNext(const QString &path, int status, int times = 1);
    // The next `times` requests for path get the headers and the first
    // `bytes` bytes of the body, then nothing more while the connection
    // stays open.
    void stallNext(const QString &path, qint64 bytes, int times = 1);
    // The next `times` requests for path get the headers and the first
    // `bytes` bytes of the body, then the connection is closed.
    void dropNext(const QString &path, qint64 bytes, int times = 1);
    // Every answer for path has the byte at offset inverted.
    void corruptByte(const QString &path, qint64 offset);
    void clearFaults();

    // Whether answers carry a Content-Length header (default true). Without
    // it the end of the connection marks the end of the body.
    void setSendContentLength(bool send);
    // Announces this Content-Length for path whatever the body's size is.
    void setAnnouncedLength(const QString &path, qint64 length);
    // How an endless body is framed: an announced Content-Length of 1 TiB,
    // no length (the body would end with the connection), or chunked
    // transfer coding.
    enum class Framing { ContentLength, CloseDelimited, Chunked };
    // Requests for path get a body that never ends. With gzip it is an
    // endless gzip stream of zeros sent as "Content-Encoding: gzip" whatever
    // the request accepts (about 800 times as many bytes once inflated).
    void setEndless(const QString &path, Framing framing, bool gzip = false);
    // Answers for path carry "Content-Encoding: <encoding>" whatever the
    // request accepts; the body goes out as it is, Content-Length included.
    void setContentEncoding(const QString &path, const QByteArray &encoding);
    // Complete gzip streams to serve that way: of bytes, and of `mebibytes`
    // MiB of zeros, made a piece at a time and never held inflated (256 MiB
    // come to about 260 KB).
    static QByteArray gzipped(const QByteArray &bytes);
    static QByteArray gzippedZeros(int mebibytes);
    // The Accept-Encoding header of the latest request for path; null when
    // it had none.
    QByteArray acceptEncoding(const QString &path) const { return m_acceptEncoding.value(path); }

    // Every answer is held back this long after its request arrived.
    void setResponseDelay(int milliseconds);
    // Bodies are written in chunks of this size (default 64 KiB), each after
    // the previous one has left, so a slow reader holds the server back.
    void setChunkSize(qint64 bytes);
    // Waits this long after each chunk has left before writing the next, so
    // a transfer takes a predictable number of steps.
    void setChunkInterval(int milliseconds);

    // Request paths in arrival order.
    QStringList requests() const { return m_requests; }
    int requestCount(const QString &path) const { return m_requests.count(path); }
    void clearRequests();
    // Requests whose answer has not been completed yet.
    int activeCount() const { return m_active.size(); }
    // The largest activeCount seen since the server started or clearRequests.
    int maxConcurrent() const { return m_maxConcurrent; }

signals:
    void requestReceived(const QString &path);
    // The whole answer for path has been handed to the socket.
    void responseSent(const QString &path);

private:
    struct Fault
    {
        int status = 0;
        int statusTimes = 0;
        qint64 stallBytes = -1;
        int stallTimes = 0;
        qint64 dropBytes = -1;
        int dropTimes = 0;
        qint64 corruptOffset = -1;
        qint64 announcedLength = -1;
        bool endless = false;
        Framing framing = Framing::ContentLength;
        bool gzip = false;
        QByteArray contentEncoding;
    };
    struct Connection;

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void startResponse(QTcpSocket *socket);
    void writeMore(QTcpSocket *socket);
    void finish(QTcpSocket *socket, bool closeNow);
    void forget(QTcpSocket *socket);

    QTcpServer *m_server;
    QString m_root;
    QHash<QString, QByteArray> m_bodies;
    QHash<QString, Fault> m_faults;
    QHash<QTcpSocket *, Connection *> m_connections;
    QSet<QTcpSocket *> m_active;
    QStringList m_requests;
    QHash<QString, QByteArray> m_acceptEncoding;
    int m_maxConcurrent = 0;
    bool m_sendContentLength = true;
    int m_delayMs = 0;
    qint64 m_chunkSize = 64 * 1024;
    int m_chunkIntervalMs = 0;
};

/*
 * Serves HTTP on the loopback interface for the tests, with faults that a test arms per path. Each
 * accepted socket gets a Connection record; onReadyRead parses the request once its headers are
 * complete, startResponse chooses the status and body source and writes the header, and writeMore
 * then feeds the body piece by piece, driven by bytesWritten, until the connection's end action. A
 * path's faults live in m_faults, and its counted faults are used up one request at a time, so
 * failNext, stallNext and dropNext affect only that many following requests. m_active holds the
 * sockets between a parsed request and finish, which gives the concurrency figures, and forget
 * frees a record when its socket disconnects.
 */
#include "httptestserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>

#include <zlib.h>

// Per-socket state from accept to disconnect, owned by m_connections and deleted in forget.
struct HttpTestServer::Connection
{
    // COMPLETE writes the whole body and closes, STALL writes limit bytes and then leaves the
    // socket open and silent, and DROP closes after limit bytes.
    enum End { COMPLETE, STALL, DROP };

    QByteArray request;
    bool started = false;
    QString path;
    QByteArray body;        // fixed body or error text
    QFile *file = nullptr;  // or a file below the root
    qint64 sent = 0;        // body bytes written so far
    // For a 10000-byte file and stallNext(path, 4000), limit is 4000.
    qint64 limit = 0;       // body bytes to write before the end action
    End end = COMPLETE;
    // -1 flips nothing; otherwise this is the absolute body offset whose byte is inverted.
    qint64 corruptOffset = -1;
    bool pausing = false;   // waiting out the chunk interval
    bool endless = false;   // writes `unit` for ever, after `prefix`
    bool chunked = false;   // each write framed as one chunk
    QByteArray prefix;
    QByteArray unit;

    ~Connection() { delete file; }
};

HttpTestServer::HttpTestServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &HttpTestServer::onNewConnection);
}

HttpTestServer::~HttpTestServer()
{
    close();
}

bool HttpTestServer::listen()
{
    // Port 0 lets the system pick a free port, which port() and baseUrl then read back.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

void HttpTestServer::close()
{
    m_server->close();
    // The keys are copied first, because forget removes entries from m_connections during the
    // loop.
    const auto sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets) {
        socket->abort();
        forget(socket);
    }
}

quint16 HttpTestServer::port() const
{
    return m_server->serverPort();
}

QString HttpTestServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(port());
}

void HttpTestServer::setRoot(const QString &dir)
{
    m_root = dir;
}

void HttpTestServer::setBody(const QString &path, const QByteArray &body)
{
    m_bodies.insert(path, body);
}

void HttpTestServer::removeBody(const QString &path)
{
    m_bodies.remove(path);
}

void HttpTestServer::failNext(const QString &path, int status, int times)
{
    // operator[] creates the path's entry on first use, so faults of different kinds for one path
    // share one entry until clearFaults.
    Fault &fault = m_faults[path];
    fault.status = status;
    // times counts requests: startResponse decrements it once for each matching request until it
    // reaches zero.
    fault.statusTimes = times;
}

void HttpTestServer::stallNext(const QString &path, qint64 bytes, int times)
{
    Fault &fault = m_faults[path];
    fault.stallBytes = bytes;
    fault.stallTimes = times;
}

void HttpTestServer::dropNext(const QString &path, qint64 bytes, int times)
{
    Fault &fault = m_faults[path];
    fault.dropBytes = bytes;
    fault.dropTimes = times;
}

void HttpTestServer::corruptByte(const QString &path, qint64 offset)
{
    m_faults[path].corruptOffset = offset;
}

void HttpTestServer::clearFaults()
{
    m_faults.clear();
}

void HttpTestServer::setSendContentLength(bool send)
{
    m_sendContentLength = send;
}

void HttpTestServer::setAnnouncedLength(const QString &path, qint64 length)
{
    m_faults[path].announcedLength = length;
}

void HttpTestServer::setEndless(const QString &path, Framing framing, bool gzip)
{
    Fault &fault = m_faults[path];
    fault.endless = true;
    fault.framing = framing;
    fault.gzip = gzip;
}

void HttpTestServer::setContentEncoding(const QString &path, const QByteArray &encoding)
{
    m_faults[path].contentEncoding = encoding;
}

namespace {

// The start of a gzip stream of zeros and a piece that continues it for
// ever, each for `zeros` zero bytes: after a full flush the compressor
// starts afresh, so every further block of zeros compresses to the same
// bytes.
void endlessGzip(QByteArray *prefix, QByteArray *unit, int zeros = 64 * 1024)
{
    z_stream stream = {};
    // A windowBits value of 16 + MAX_WBITS makes zlib write a gzip header and trailer instead of a
    // zlib wrapper.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray in(zeros, '\0');
    // The output is sized from deflateBound plus some slack, so a single deflate call can take the
    // whole input.
    QByteArray out(int(deflateBound(&stream, uLong(zeros))) + 64, '\0');
    // prefix gets the gzip header and the first block, and unit gets the second flush of the same
    // input, which every later block repeats byte for byte.
    for (QByteArray *piece : {prefix, unit}) {
        stream.next_in = reinterpret_cast<Bytef *>(in.data());
        stream.avail_in = uInt(in.size());
        stream.next_out = reinterpret_cast<Bytef *>(out.data());
        stream.avail_out = uInt(out.size());
        // A full flush ends on a byte boundary without ending the stream, so the pieces can be
        // joined and the stream stays open.
        deflate(&stream, Z_FULL_FLUSH);
        *piece = out.left(out.size() - int(stream.avail_out));
    }
    deflateEnd(&stream);
}

void appendLittleEndian32(QByteArray *bytes, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes->append(char((value >> (8 * i)) & 0xff));
}

} // namespace

QByteArray HttpTestServer::gzipped(const QByteArray &bytes)
{
    z_stream stream = {};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&stream, uLong(bytes.size()))) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    // One Z_FINISH call is enough because out was sized from deflateBound; the truncation keeps
    // only the bytes that were written.
    deflate(&stream, Z_FINISH);
    out.truncate(out.size() - int(stream.avail_out));
    deflateEnd(&stream);
    return out;
}

QByteArray HttpTestServer::gzippedZeros(int mebibytes)
{
    const int piece = 1024 * 1024;
    // At least one mebibyte, so that prefix is always present.
    mebibytes = std::max(1, mebibytes);
    QByteArray prefix;
    QByteArray unit;
    endlessGzip(&prefix, &unit, piece);
    QByteArray stream = prefix;
    // The loop starts at 1 because prefix already holds the first mebibyte; for 3 the stream is
    // prefix plus two units.
    for (int i = 1; i < mebibytes; ++i)
        stream += unit;
    // A last, empty block in fixed codes ends the deflate data; the trailer
    // holds the CRC-32 and the length (modulo 2^32) of what it inflates to.
    stream.append("\x03\x00", 2);
    const QByteArray zeros(piece, '\0');
    uLong crc = crc32(0, Z_NULL, 0);
    for (int i = 0; i < mebibytes; ++i)
        crc = crc32(crc, reinterpret_cast<const Bytef *>(zeros.constData()), uInt(piece));
    appendLittleEndian32(&stream, quint32(crc));
    // The cast to quint32 keeps the length modulo 2^32; 4096 mebibytes would give 0.
    appendLittleEndian32(&stream, quint32(quint64(mebibytes) * quint64(piece)));
    return stream;
}

void HttpTestServer::setResponseDelay(int milliseconds)
{
    m_delayMs = milliseconds;
}

void HttpTestServer::setChunkSize(qint64 bytes)
{
    // The size is clamped to at least one byte.
    m_chunkSize = std::max<qint64>(1, bytes);
}

void HttpTestServer::setChunkInterval(int milliseconds)
{
    m_chunkIntervalMs = milliseconds;
}

void HttpTestServer::clearRequests()
{
    m_requests.clear();
    // The peak restarts from the requests still in flight, not from zero.
    m_maxConcurrent = m_active.size();
}

void HttpTestServer::onNewConnection()
{
    // The loop drains every pending connection, since one newConnection signal may stand for
    // several.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_connections.insert(socket, new Connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // Each time the socket drains, writeMore queues the next piece of the body.
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { writeMore(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { forget(socket); });
    }
}

void HttpTestServer::onReadyRead(QTcpSocket *socket)
{
    Connection *c = m_connections.value(socket);
    if (!c)
        return;
    c->request += socket->readAll();
    // The headers end at the first blank line; started ensures one response per connection, so any
    // later bytes are ignored.
    if (c->started || !c->request.contains("\r\n\r\n"))
        return;
    c->started = true;

    // "GET /2/files/a.txt?x=1 HTTP/1.1" yields the target /2/files/a.txt?x=1; the query is dropped
    // and the escapes are decoded, so bodies and faults are looked up by the plain path.
    const QList<QByteArray> words = c->request.left(c->request.indexOf("\r\n")).split(' ');
    QByteArray target = words.value(1);
    const int query = target.indexOf('?');
    if (query >= 0)
        target.truncate(query);
    c->path = QUrl::fromPercentEncoding(target);

    m_requests.append(c->path);
    QByteArray acceptEncoding;
    // Header names are matched case-insensitively, the last Accept-Encoding line wins, and a
    // request without one stores an empty value.
    for (const QByteArray &line : c->request.split('\n')) {
        if (line.toLower().startsWith("accept-encoding:"))
            acceptEncoding = line.mid(int(qstrlen("accept-encoding:"))).trimmed();
    }
    m_acceptEncoding.insert(c->path, acceptEncoding);
    m_active.insert(socket);
    m_maxConcurrent = std::max(m_maxConcurrent, int(m_active.size()));
    emit requestReceived(c->path);

    if (m_delayMs > 0) {
        // QPointer catches a socket deleted during the delay; the contains check catches a
        // connection already forgotten whose socket is still waiting for deleteLater.
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(m_delayMs, this, [this, guard] {
            if (guard && m_connections.contains(guard))
                startResponse(guard);
        });
    } else {
        startResponse(socket);
    }
}

static QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void HttpTestServer::startResponse(QTcpSocket *socket)
{
    Connection *c = m_connections.value(socket);
    // A pointer into m_faults, so the counters decremented here carry over to later requests.
    Fault *fault = m_faults.contains(c->path) ? &m_faults[c->path] : nullptr;

    int status = 200;
    qint64 size = 0;
    // A counted status fault comes first, then a fixed body, then a file below the root.
    if (fault && fault->statusTimes > 0) {
        --fault->statusTimes;
        status = fault->status;
    } else if (m_bodies.contains(c->path)) {
        c->body = m_bodies.value(c->path);
        size = c->body.size();
    } else {
        // The tests' own server: still keep answers below the root.
        const QString relative = c->path.mid(1);
        // An empty path, an unset root or any ".." component gets a 404, so a request such as
        // /../x cannot reach outside the root.
        const bool inside = !m_root.isEmpty() && !relative.isEmpty()
            && !relative.split(QLatin1Char('/')).contains(QStringLiteral(".."));
        auto *file = new QFile(m_root + QLatin1Char('/') + relative);
        if (inside && QFileInfo(file->fileName()).isFile() && file->open(QIODevice::ReadOnly)) {
            c->file = file;
            size = file->size();
        } else {
            delete file;
            status = 404;
        }
    }
    if (status != 200) {
        // The error body is one line of text, for example "404 Not Found\n".
        c->body = QByteArray::number(status) + ' ' + reasonPhrase(status) + '\n';
        size = c->body.size();
    }

    c->limit = size;
    if (status == 200 && fault) {
        c->corruptOffset = fault->corruptOffset;
        // When both are pending, a stall comes before a drop, and each request uses up only one of
        // them.
        if (fault->stallTimes > 0) {
            --fault->stallTimes;
            c->end = Connection::STALL;
            // The minimum keeps limit within the body: a stall count larger than the file sends
            // the whole body and then stalls.
            c->limit = std::min(size, fault->stallBytes);
        } else if (fault->dropTimes > 0) {
            --fault->dropTimes;
            c->end = Connection::DROP;
            c->limit = std::min(size, fault->dropBytes);
        }
    }

    QByteArray header = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    header += "Content-Type: application/octet-stream\r\n";
    if (status == 200 && fault && fault->endless) {
        c->endless = true;
        if (fault->gzip) {
            endlessGzip(&c->prefix, &c->unit);
            header += "Content-Encoding: gzip\r\n";
        } else {
            c->unit = QByteArray(64 * 1024, 'x');
        }
        if (fault->framing == Framing::ContentLength)
            header += "Content-Length: " + QByteArray::number(Q_INT64_C(1) << 40) + "\r\n";
        c->chunked = fault->framing == Framing::Chunked;
        if (c->chunked)
            header += "Transfer-Encoding: chunked\r\n";
        header += "Connection: close\r\n\r\n";
        socket->write(header);
        writeMore(socket);
        return;
    }
    if (status == 200 && fault && !fault->contentEncoding.isEmpty())
        header += "Content-Encoding: " + fault->contentEncoding + "\r\n";
    // A set announcedLength replaces the real size and forces the header even when
    // m_sendContentLength is off, so a test can announce a length that does not match the body.
    const qint64 announced = fault && fault->announcedLength >= 0 ? fault->announcedLength : size;
    if (m_sendContentLength || (fault && fault->announcedLength >= 0))
        header += "Content-Length: " + QByteArray::number(announced) + "\r\n";
    header += "Connection: close\r\n\r\n";
    socket->write(header);
    writeMore(socket);
}

void HttpTestServer::writeMore(QTcpSocket *socket)
{
    Connection *c = m_connections.value(socket);
    if (!c || !c->started || !m_active.contains(socket))
        return;
    // Once the whole limit has been queued, later bytesWritten signals do nothing, so the end
    // action runs only once; a limit of 0 falls through to the end action at once.
    if (c->sent == c->limit && c->limit > 0)
        return; // everything queued; waiting for the end action
    // Backpressure: a piece is written only while at most one chunk is still queued and no
    // interval pause is pending.
    if (c->pausing || socket->bytesToWrite() > m_chunkSize)
        return;

    if (c->endless) {
        // Only the first piece carries prefix; units are added until the piece reaches the chunk
        // size, and this branch never reaches an end action.
        QByteArray piece = c->sent == 0 ? c->prefix : QByteArray();
        while (piece.size() < m_chunkSize)
            piece += c->unit;
        c->sent += piece.size();
        if (c->chunked)
            piece = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        socket->write(piece);
        return;
    }

    if (c->sent < c->limit) {
        const qint64 n = std::min(m_chunkSize, c->limit - c->sent);
        QByteArray chunk = c->file ? c->file->read(n) : c->body.mid(int(c->sent), int(n));
        // The offset is made relative to the chunk: with corruptOffset 5000 and a chunk covering
        // 4096 to 8191, chunk[904] is inverted.
        if (c->corruptOffset >= c->sent && c->corruptOffset < c->sent + chunk.size())
            chunk[int(c->corruptOffset - c->sent)] = char(~chunk[int(c->corruptOffset - c->sent)]);
        c->sent += chunk.size();
        socket->write(chunk);
        if (c->sent < c->limit) {
            // Without an interval, the next piece waits only for bytesWritten.
            if (m_chunkIntervalMs > 0) {
                c->pausing = true;
                QPointer<QTcpSocket> guard(socket);
                QTimer::singleShot(m_chunkIntervalMs, this, [this, guard] {
                    Connection *paused = guard ? m_connections.value(guard) : nullptr;
                    if (!paused)
                        return;
                    paused->pausing = false;
                    writeMore(guard);
                });
            }
            return;
        }
    }

    switch (c->end) {
    case Connection::COMPLETE:
        emit responseSent(c->path);
        // disconnectFromHost closes only after the queued bytes have been sent.
        finish(socket, false);
        break;
    case Connection::DROP:
        finish(socket, false);
        break;
    case Connection::STALL:
        break; // stays open and silent until the client or close() ends it
    }
}

void HttpTestServer::finish(QTcpSocket *socket, bool closeNow)
{
    m_active.remove(socket);
    if (closeNow)
        socket->abort();
    else
        socket->disconnectFromHost(); // after the queued bytes have left
}

void HttpTestServer::forget(QTcpSocket *socket)
{
    m_active.remove(socket);
    // take removes the record and returns it, and its destructor deletes its QFile; the socket
    // gets deleteLater because forget can run inside that socket's own disconnected signal.
    delete m_connections.take(socket);
    socket->deleteLater();
}

/*
 * Asks the update server over UDP for its version list and its news text, blocking on each reply
 * until it arrives or the time-out passes. query opens one IPv4 datagram socket, owned by
 * SocketHandle, then resolves and connects it to the server. It sends the one-character requests
 * '3' and '*' in turn, each followed by receiveReply. The replies are parsed with
 * parseVersionReply and parseNewsReply. m_entries is cleared first and filled after the first
 * reply, so a failed news request still leaves the version entries set; m_text changes only when
 * both replies arrive.
 */
#include "updateserverquery.h"

#include <QByteArray>
#include <QDebug>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef VN_UPDATE_SERVER_HOST
#error "VN_UPDATE_SERVER_HOST must be defined by the build"
#endif

namespace {

// Owns one socket descriptor and closes it whatever way the exchange ends.
class SocketHandle
{
public:
    explicit SocketHandle(int fd) : m_fd(fd) {}
    ~SocketHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SocketHandle(const SocketHandle &) = delete;
    SocketHandle &operator=(const SocketHandle &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

bool resolveIPv4(const QString &host, quint16 port, sockaddr_in *address)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *result = nullptr;
    // Only the first address of the lookup is used. The port is set afterwards because getaddrinfo
    // is given no service name.
    if (::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &result) != 0 || !result)
        return false;
    // The address is copied out before freeaddrinfo releases the result list.
    std::memcpy(address, result->ai_addr, sizeof *address);
    ::freeaddrinfo(result);
    address->sin_port = htons(port);
    return true;
}

bool sendRequest(int fd, char request)
{
    // Each request is its command byte followed by a NUL, sent as a two-byte datagram.
    const char bytes[2] = {request, '\0'};
    ssize_t sent;
    do {
        sent = ::send(fd, bytes, sizeof bytes, 0);
    } while (sent < 0 && errno == EINTR);
    // A datagram is sent whole or not at all, so any positive count means the request went out.
    return sent > 0;
}

// Waits at most timeoutMs for one datagram and reads up to limit bytes of it;
// the rest of a longer datagram is lost. Only the connected peer's datagrams
// reach the socket.
bool receiveReply(int fd, int limit, int timeoutMs, QByteArray *reply)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // The time left is recomputed on each pass, so retries after EINTR or an empty wake-up
        // never stretch the total wait past timeoutMs.
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        pollfd waitFor{fd, POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // One byte more than the limit, so that the text can always be ended.
        QByteArray buffer(limit + 1, '\0');
        // MSG_DONTWAIT keeps recv from blocking if poll reported data that is no longer there;
        // that case loops back to poll.
        const ssize_t got = ::recv(fd, buffer.data(), size_t(limit), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got < 0)
            return false;
        buffer.resize(int(got));
        *reply = buffer;
        return true;
    }
}

QByteArray untilNul(const QByteArray &bytes)
{
    const int end = bytes.indexOf('\0');
    // Without a NUL, the whole reply is kept.
    return end < 0 ? bytes : bytes.left(end);
}

} // namespace

UpdateServerQuery::UpdateServerQuery(const QString &host, quint16 port, int timeoutMs)
    : m_host(host), m_port(port), m_timeoutMs(timeoutMs)
{
}

QString UpdateServerQuery::defaultHost()
{
    return QStringLiteral(VN_UPDATE_SERVER_HOST);
}

bool UpdateServerQuery::query()
{
    m_entries.clear();

    SocketHandle socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) {
        qDebug() << "Version query: no socket";
        return false;
    }
    sockaddr_in server;
    if (!resolveIPv4(m_host, m_port, &server)) {
        qDebug() << "Version query: cannot resolve" << m_host;
        return false;
    }
    // A connected datagram socket receives only from the server's address and port.
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0)
        return false;

    if (!sendRequest(socket.fd(), '3'))
        return false;
    QByteArray reply;
    if (!receiveReply(socket.fd(), VersionReplyLimit, m_timeoutMs, &reply)) {
        qDebug() << "Version query: no version reply";
        return false;
    }
    m_entries = parseVersionReply(reply);

    if (!sendRequest(socket.fd(), '*'))
        return false;
    if (!receiveReply(socket.fd(), NewsReplyLimit, m_timeoutMs, &reply)) {
        qDebug() << "Version query: no news reply";
        return false;
    }
    m_text = parseNewsReply(reply);
    return true;
}

UpdateServerQuery::Entry UpdateServerQuery::value(int index) const
{
    if (index < 0 || index >= m_entries.size())
        return Entry();
    return m_entries.at(index);
}

QList<UpdateServerQuery::Entry> UpdateServerQuery::parseVersionReply(const QByteArray &reply)
{
    const QString text = QString::fromLatin1(untilNul(reply));
    QList<Entry> entries;
    // Empty parts are kept so positions stay fixed: "1#a,,3#c" gives three entries with an empty
    // middle one, so index 2 still reaches the third channel.
    const QStringList parts = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString &part : parts) {
        // Only the first '#' splits the entry: "2#x#y" gives the version field "2" and the text
        // "x#y".
        const int hash = part.indexOf(QLatin1Char('#'));
        if (hash < 0)
            entries.append(Entry(part, QString()));
        else
            entries.append(Entry(part.left(hash), part.mid(hash + 1)));
    }
    return entries;
}

QString UpdateServerQuery::parseNewsReply(const QByteArray &reply)
{
    return QString::fromUtf8(untilNul(reply));
}

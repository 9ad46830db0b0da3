/*
 * Resolves the banner server's host, sends a two-byte UDP request to its first IPv4 address and
 * reports a two-field reply through bannerFound. Control runs from run through onResolved to
 * sendRequest. The address and port set on resolution also decide which datagrams onReadyRead
 * accepts. A timer drives one resend, and a socket error or a failed write only stops it.
 */
#include "banner.h"

#include <QDebug>
#include <QHostInfo>
#include <QTimerEvent>
#include <QUdpSocket>

#ifndef VN_BANNER_SERVER_HOST
#error "VN_BANNER_SERVER_HOST must be defined by the build"
#endif

QString bannerServerHost = QStringLiteral(VN_BANNER_SERVER_HOST);
quint16 bannerServerPort = Banner::DefaultPort;

Banner::Banner(QObject *parent)
    : QObject(parent),
      m_socket(new QUdpSocket(this))
{
    qDebug() << "Creating Banner";
    // Port 0 takes any free local port, which is where the replies come back.
    m_socket->bind(0);
    connect(m_socket, &QUdpSocket::readyRead, this, &Banner::onReadyRead);
    connect(m_socket, &QUdpSocket::errorOccurred, this,
            &Banner::onError);
}

Banner::~Banner()
{
    m_timer.stop();
}

void Banner::run()
{
    qDebug() << "Looking up banner server";
    QHostInfo::lookupHost(bannerServerHost, this, SLOT(onResolved(QHostInfo)));
}

void Banner::onResolved(QHostInfo hostInfo)
{
    qDebug() << "Banner server lookup resolved, error =" << hostInfo.error();
    if (hostInfo.error() != QHostInfo::NoError || hostInfo.addresses().isEmpty())
        return;
    // Cleared first so that a lookup with only IPv6 addresses leaves it null and sends nothing.
    m_serverAddress.clear();
    for (const QHostAddress &address : hostInfo.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            m_serverAddress = address;
            break;
        }
    }
    if (m_serverAddress.isNull())
        return;
    m_serverPort = bannerServerPort;
    sendRequest();
}

void Banner::sendRequest()
{
    qDebug() << "Sending banner request to" << m_serverAddress;
    static const char request[2] = {1, 1};
    if (m_socket->writeDatagram(request, sizeof request, m_serverAddress, m_serverPort) < 0) {
        qDebug() << "Failed to write to banner server";
        m_timer.stop();
        return;
    }
    // Starting a running QBasicTimer restarts it, so a resend rearms the full timeout.
    m_timer.start(m_replyTimeoutMs, this);
}

void Banner::timerEvent(QTimerEvent *event)
{
    qDebug() << "get banner from server timed out";
    if (event->timerId() == m_timer.timerId()) {
        // QBasicTimer keeps firing until stopped. The first timeout (count 0) resends and the
        // second stops, so at most two requests go out.
        if (m_timeouts++ == 0)
            sendRequest();
        else
            m_timer.stop();
    }
    QObject::timerEvent(event);
}

void Banner::onReadyRead()
{
    while (m_socket->hasPendingDatagrams()) {
        // A longer datagram is cut to ReplyLimit bytes by readDatagram.
        char buffer[ReplyLimit];
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 got = m_socket->readDatagram(buffer, sizeof buffer, &sender, &senderPort);
        if (got < 0) {
            qDebug() << "Received no data from banner server";
            return;
        }
        // Anyone can send to our port; only the server's own datagrams count,
        // and only they stop the repeat.
        if (m_serverAddress.isNull() || senderPort != m_serverPort
            || !sender.isEqual(m_serverAddress, QHostAddress::ConvertV4MappedToIPv4)) {
            qDebug() << "Ignoring datagram from" << sender << senderPort;
            continue;
        }
        m_timer.stop();

        const QString text = QString::fromLatin1(buffer, int(got));
        qDebug() << "Reply from banner server:" << text;
        // "img,link" gives two parts. "a,b,c" gives three and is refused, while ",x" gives two
        // with an empty image URL.
        const QStringList parts = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
        if (parts.size() == 2)
            emit bannerFound(parts.at(0), parts.at(1));
        else
            qDebug() << "invalid response:" << text;
    }
}

void Banner::onError(QAbstractSocket::SocketError socketError)
{
    qDebug() << "banner had socketerror: " << socketError;
    m_timer.stop();
}

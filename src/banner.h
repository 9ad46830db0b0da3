#pragma once

#include <QAbstractSocket>
#include <QBasicTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QString>

class QUdpSocket;

// Host name of the banner server, fixed when the program is built.
extern QString bannerServerHost;
// Its UDP port; tests point it elsewhere.
extern quint16 bannerServerPort;

// Asks the banner server over UDP which banner to show: the request (bytes 1
// and 1) goes to the first IPv4 address of bannerServerHost and is sent once
// more when no answer came within 5000 ms. An answer is the image URL and
// the click link in Latin-1, separated by exactly one comma; only datagrams
// from the server's address and port count. Everything is quiet: a failure
// only means that no banner is shown.
class Banner : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 DefaultPort = 2009;
    static constexpr int DefaultReplyTimeoutMs = 5000;
    static constexpr int ReplyLimit = 1024;

    explicit Banner(QObject *parent = nullptr);
    ~Banner() override;

    // Starts the host lookup; the request follows once the address is known.
    void run();

    // How long to wait for an answer before asking again, and then before
    // giving up.
    void setReplyTimeout(int milliseconds) { m_replyTimeoutMs = milliseconds; }

signals:
    void bannerFound(QString bannerUrl, QString clickUrl);

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void onResolved(QHostInfo hostInfo);
    void onReadyRead();
    void onError(QAbstractSocket::SocketError socketError);

private:
    void sendRequest();

    QUdpSocket *m_socket;
    QBasicTimer m_timer;
    QHostAddress m_serverAddress;
    quint16 m_serverPort = 0;
    int m_timeouts = 0;
    int m_replyTimeoutMs = DefaultReplyTimeoutMs;
};

#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One running updater per executable file and user. A running instance
// listens on a local socket named after its executable's path and the home
// directory; a starting one probes that name first (sendMessage) and, when
// an instance answers, hands it "#" and ends. A lock file of the same name,
// held for the whole run, settles two starts at the same moment: the one
// that does not get it behaves as if its probe had succeeded. The lock lives
// where only this user can write: the runtime directory of the user's
// session, else the configuration directory (made when missing); with
// neither, starts are told apart by the probe alone. Like the socket, which
// lies in this machine's temporary directory, the lock is this machine's:
// its file name carries the machine too, since either directory may be
// shared with other machines.
class SingleInstanceChecker : public QObject
{
    Q_OBJECT

public:
    // Removes our socket left behind by a crashed run and starts listening:
    // holding the run lock, any socket of ours under the name; without a
    // lock anywhere, one on which nobody listens any more. Anything else
    // under the name (another instance's socket, another user's file) stays,
    // and this one runs unreachable.
    explicit SingleInstanceChecker(QObject *parent);
    ~SingleInstanceChecker() override;

    // "VN3ClientUpdate" and the checksum of the running executable's path
    // and the user's home directory.
    static QString serverName();
    static QString serverNameFor(const QString &executablePath, const QString &homeDir);

    // The probe: true when another instance of this executable runs for
    // this user (it has been sent the message, or it is starting up and
    // holds the run lock); false when this instance is to run, holding the
    // run lock from then on.
    static bool sendMessage(const QString &message);

    // The file name of the run lock for the instance name on this machine,
    // and for a machine given by its unique id (may be empty) and host name.
    static QString runLockFileName(const QString &serverName);
    static QString runLockFileNameFor(const QString &serverName, const QByteArray &machineId,
                                      const QString &hostName);

    bool isListening() const;

signals:
    void otherInstanceActivate(QString message);

private slots:
    void onNewConnection();
    void onReadyRead();

private:
    QLocalServer *m_server;
    QLocalSocket *m_socket;
};

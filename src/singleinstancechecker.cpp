#include "singleinstancechecker.h"

#include "configuration.h"
#include "pathresolver.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

#include <memory>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kWriteTimeoutMs = 1000;
// How long a start that lost the run lock keeps trying to reach the winner,
// which listens as soon as its window exists: on a slow or busy machine
// that takes well over a second.
constexpr int kLockWinnerWaitMs = 10000;
constexpr int kLockRetryMs = 50;

// Where the toolkit puts a local socket of that name.
QString socketPath(const QString &name)
{
    return QDir::tempPath() + QLatin1Char('/') + name;
}

// True when path exists, is of the given type (S_IFSOCK, S_IFREG, S_IFDIR),
// belongs to the current user and has none of the forbidden permission
// bits; links are not followed.
bool isOwnedByUser(const QString &path, mode_t type, mode_t forbidden = 0)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    return (status.st_mode & S_IFMT) == type && status.st_uid == ::geteuid() && (status.st_mode & forbidden) == 0;
}

// path without the slashes at its end, which would make lstat follow a link
// at the name.
QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// The runtime directory that the user's session names in XDG_RUNTIME_DIR,
// when it is a real directory of this user closed to everyone else. Where
// there is none, the toolkit would make one up in the shared temporary
// directory, as "runtime-<user>": whoever takes that easy name first, or
// frees it between two starts, would decide where those starts look for the
// lock. It is never used.
QString privateRuntimeDir()
{
    const QString dir = withoutTrailingSlashes(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    if (!QDir::isAbsolutePath(dir) || !isOwnedByUser(dir, S_IFDIR, S_IRWXG | S_IRWXO))
        return QString();
    return dir;
}

// The user's configuration directory, made with mode 0700 when it is
// missing. An existing one keeps its mode and is accepted when nobody else
// can write to it: no one else can then place, replace or remove a lock
// file in it. Reading does no harm to the lock, and the directory holds the
// user's settings, which an older client may have left readable to all. A
// link at its name is neither followed nor accepted. Empty when there is no
// such directory.
QString privateConfigDir()
{
    const QString dir = withoutTrailingSlashes(Configuration::configDir());
    const QByteArray native = QFile::encodeName(dir);
    // mkdir fails on any existing name, a link included, and makes nothing
    // through it.
    if (::mkdir(native.constData(), 0700) == 0) {
        // The umask may have taken bits from the owner; it may not keep
        // them. Only the directory just made is changed, never a link.
        const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            ::fchmod(fd, 0700);
            ::close(fd);
        }
    } else if (errno != EEXIST) {
        return QString();
    }
    if (!isOwnedByUser(dir, S_IFDIR, S_IWGRP | S_IWOTH)) {
        qDebug() << "Configuration directory not private to this user" << dir;
        return QString();
    }
    return dir;
}

// Where the run lock lives: a directory in which no other user can leave
// anything under its name. The shared temporary directory beside the socket
// would let anyone keep every start from running, or defeat the lock. Empty
// when the user has neither a private runtime directory nor a private
// configuration directory.
QString runLockDir()
{
    const QString runtime = privateRuntimeDir();
    return runtime.isEmpty() ? privateConfigDir() : runtime;
}

std::unique_ptr<QLockFile> &runLock()
{
    static std::unique_ptr<QLockFile> lock;
    return lock;
}

QString &runLockPath()
{
    static QString path;
    return path;
}

enum class RunLock { HELD, OTHER_INSTANCE, UNAVAILABLE };

// Takes the lock named after the socket for the rest of the run. Without
// it, starts are told apart by the probe alone.
RunLock acquireRunLock(const QString &name)
{
    const QString dir = runLockDir();
    const QString path = dir + QLatin1Char('/') + name + QLatin1String(".lock");
    std::unique_ptr<QLockFile> &lock = runLock();
    if (!dir.isEmpty() && lock && lock->isLocked() && runLockPath() == path)
        return RunLock::HELD;
    lock.reset();

    if (dir.isEmpty()) {
        qDebug() << "No private directory for the run lock";
        return RunLock::UNAVAILABLE;
    }
    // Anything but a lock file of ours says nothing about our instances; do
    // not let it keep the updater from running.
    if (pathExists(path) && !isOwnedByUser(path, S_IFREG)) {
        qDebug() << "Not a lock file of ours" << path;
        return RunLock::UNAVAILABLE;
    }
    auto candidate = std::make_unique<QLockFile>(path);
    // Only a dead holder makes a lock stale, never its age: a run can take
    // much longer than any fixed time.
    candidate->setStaleLockTime(0);
    if (candidate->tryLock(0)) {
        lock = std::move(candidate);
        runLockPath() = path;
        return RunLock::HELD;
    }
    return candidate->error() == QLockFile::LockFailedError ? RunLock::OTHER_INSTANCE : RunLock::UNAVAILABLE;
}

void releaseRunLock()
{
    runLock().reset();
}

enum class Probe { DELIVERED, NOT_CONNECTED, NOTHING_WRITTEN, FAILED };

Probe probe(const QString &name, const QString &message)
{
    // Only a socket of this user may receive the message.
    if (!isOwnedByUser(socketPath(name), S_IFSOCK))
        return Probe::NOT_CONNECTED;
    QLocalSocket socket;
    socket.connectToServer(name, QIODevice::ReadWrite);
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return Probe::NOT_CONNECTED;
    if (socket.write(message.toLatin1()) <= 0)
        return Probe::NOTHING_WRITTEN;
    return socket.waitForBytesWritten(kWriteTimeoutMs) ? Probe::DELIVERED : Probe::FAILED;
}

} // namespace

SingleInstanceChecker::SingleInstanceChecker(QObject *parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
    , m_socket(nullptr)
{
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = serverName();
    const QString path = socketPath(name);
    // Holding the lock, no other instance of ours can be listening: our
    // socket under the name is a crashed run's and would keep us unreachable.
    if (acquireRunLock(name) == RunLock::HELD && isOwnedByUser(path, S_IFSOCK))
        QLocalServer::removeServer(name);
    // Whatever else is under the name stays. With access options the server
    // binds elsewhere and renames its socket onto the name, which would take
    // it from a running instance, or, run by root, replace another user's
    // file.
    if (pathExists(path)) {
        qDebug() << "Single-instance server not listening: name taken" << path;
        return;
    }
    if (!m_server->listen(name))
        qDebug() << "Single-instance server not listening:" << m_server->errorString();
}

SingleInstanceChecker::~SingleInstanceChecker()
{
    m_server->close();
    if (m_socket)
        m_socket->close();
    releaseRunLock();
}

QString SingleInstanceChecker::serverName()
{
    return serverNameFor(QFileInfo(QCoreApplication::applicationFilePath()).absoluteFilePath(), QDir::homePath());
}

QString SingleInstanceChecker::serverNameFor(const QString &executablePath, const QString &homeDir)
{
    QString text = executablePath.toLower() + homeDir;
    text.remove(QLatin1Char('/'));
    text.remove(QLatin1Char(':'));
    const QByteArray bytes = text.toUtf8();
    const quint16 checksum = qChecksum(bytes.constData(), static_cast<uint>(bytes.size()));
    return QLatin1String("VN3ClientUpdate") + QString::number(checksum, 16);
}

bool SingleInstanceChecker::sendMessage(const QString &message)
{
    const QString name = serverName();
    switch (probe(name, message)) {
    case Probe::DELIVERED:
        return true;
    case Probe::NOTHING_WRITTEN:
        // Nothing went out: the probe has failed, whoever holds the run lock.
        return false;
    case Probe::NOT_CONNECTED:
    case Probe::FAILED:
        break;
    }

    switch (acquireRunLock(name)) {
    case RunLock::HELD:
    case RunLock::UNAVAILABLE:
        return false;
    case RunLock::OTHER_INSTANCE:
        break;
    }
    // Another start passed its probe a moment ago and runs; tell it once it
    // listens, and end as after a successful probe when it cannot be reached.
    const QString socket = socketPath(name);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kLockWinnerWaitMs) {
        if (probe(name, message) == Probe::DELIVERED)
            return true;
        // Something not ours holds the name: the winner will never listen.
        if (pathExists(socket) && !isOwnedByUser(socket, S_IFSOCK))
            return true;
        // The winner ended before it listened: this start runs instead.
        if (acquireRunLock(name) == RunLock::HELD)
            return false;
        QThread::msleep(kLockRetryMs);
    }
    return true;
}

bool SingleInstanceChecker::isListening() const
{
    return m_server->isListening();
}

void SingleInstanceChecker::onNewConnection()
{
    if (m_socket) {
        // A newer prober replaces one that has not delivered anything.
        m_socket->close();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_socket = m_server->nextPendingConnection();
    if (!m_socket)
        return;
    connect(m_socket, &QLocalSocket::readyRead, this, &SingleInstanceChecker::onReadyRead);
}

void SingleInstanceChecker::onReadyRead()
{
    if (!m_socket)
        return;
    QByteArray bytes = m_socket->readAll();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    QLocalSocket *socket = m_socket;
    m_socket = nullptr;
    emit otherInstanceActivate(QString::fromUtf8(bytes));
    // We are inside the connection's own notification.
    disconnect(socket, nullptr, this, nullptr);
    socket->close();
    socket->deleteLater();
}

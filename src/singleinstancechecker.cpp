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
#include <QSysInfo>
#include <QThread>

#include <memory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kWriteTimeoutMs = 1000;
// How long a start that lost the run lock keeps trying to reach the winner,
// which listens as soon as its window exists: on a slow or busy machine
// that takes well over a second.
constexpr int kLockWinnerWaitMs = 10000;
constexpr int kLockRetryMs = 50;
// At most this many characters of the machine's name go into the lock's
// file name: a machine id has 32, a host name rarely more than 64.
constexpr int kMachineNameMax = 64;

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

// text as part of a file name: letters, digits, '.', '_' and '-' kept,
// anything else made '_', at most kMachineNameMax characters. Whatever the
// system reports as the machine's name cannot then add a directory to the
// lock's path or take it past a file name's length.
QString fileNameFragment(const QString &text)
{
    QString fragment;
    for (const QChar c : text.left(kMachineNameMax)) {
        const ushort u = c.unicode();
        const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.'
            || u == '_' || u == '-';
        fragment += kept ? c : QLatin1Char('_');
    }
    return fragment;
}

// Takes the lock named after the socket for the rest of the run. Without
// it, starts are told apart by the probe alone.
RunLock acquireRunLock(const QString &name)
{
    const QString dir = runLockDir();
    const QString path = dir + QLatin1Char('/') + SingleInstanceChecker::runLockFileName(name);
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

// For a start without a run lock anywhere, which a socket of ours left by a
// killed run would otherwise keep unreachable for good: removes our socket
// at path when the system refuses a connection to it, which it does only
// when nothing listens on it any more. A busy instance is still connected
// to, and keeps its socket. Two starts doing this at the same moment have
// both been told by their probes to run, so this adds no run; at stake is
// only which of them can be reached, as for any two starts without a lock
// (whichever listens last holds the name; before, neither could). Only the
// file that refused is removed: one that another start put there since
// stays.
bool removeRefusingSocket(const QString &path)
{
    QByteArray native;
    if (!nativePath(path, &native))
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (static_cast<size_t>(native.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));

    struct stat refusing;
    if (::lstat(native.constData(), &refusing) != 0 || !S_ISSOCK(refusing.st_mode)
        || refusing.st_uid != ::geteuid())
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool refused =
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    if (!refused)
        return false;
    // A socket made since may have been given the freed inode number, but
    // hardly the same change time to the nanosecond as well.
    struct stat now;
    if (::lstat(native.constData(), &now) != 0 || now.st_dev != refusing.st_dev || now.st_ino != refusing.st_ino
        || now.st_ctim.tv_sec != refusing.st_ctim.tv_sec || now.st_ctim.tv_nsec != refusing.st_ctim.tv_nsec)
        return false;
    return ::unlink(native.constData()) == 0;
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
    // Where another start holds it, clearing the name is left to that one.
    switch (acquireRunLock(name)) {
    case RunLock::HELD:
        if (isOwnedByUser(path, S_IFSOCK))
            QLocalServer::removeServer(name);
        break;
    case RunLock::UNAVAILABLE:
        if (removeRefusingSocket(path))
            qDebug() << "Removed a single-instance socket nobody listens on" << path;
        break;
    case RunLock::OTHER_INSTANCE:
        break;
    }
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

QString SingleInstanceChecker::runLockFileName(const QString &serverName)
{
    return runLockFileNameFor(serverName, QSysInfo::machineUniqueId(), QSysInfo::machineHostName());
}

// The lock file names the machine the way the lock file itself does:
// QLockFile records the holder's machine id, or its host name where there is
// no id, and judges only holders recorded as on this machine, by whether
// their process still runs. A run killed on another machine that shares the
// directory leaves a lock that can never be judged stale here; under its own
// machine's name it no longer stops a start here, and under ours there is
// only a lock that can be judged. The runtime directory, though private to
// this machine where the session makes it, follows the same rule: it is
// whatever XDG_RUNTIME_DIR names, which may be a directory in a shared home.
QString SingleInstanceChecker::runLockFileNameFor(const QString &serverName, const QByteArray &machineId,
                                                  const QString &hostName)
{
    // Every byte of the id counts, a NUL too.
    const QByteArray id = machineId.left(kMachineNameMax);
    const QString machine =
        fileNameFragment(id.isEmpty() ? hostName : QString::fromLatin1(id.constData(), id.size()));
    if (machine.isEmpty())
        return serverName + QLatin1String(".lock");
    return serverName + QLatin1Char('-') + machine + QLatin1String(".lock");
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

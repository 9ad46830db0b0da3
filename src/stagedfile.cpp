#include "stagedfile.h"

#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps the temporary name within NAME_MAX however long the destination's is.
const int kMaxNameStem = 200;
const int kAttempts = 100;
const char kPartTag[] = ".part-";

QByteArray directoryOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
}

// The temporary names of a destination are this prefix and a random 32-bit
// number in lower-case hexadecimal.
QByteArray tempNamePrefix(const QByteArray &destination)
{
    return '.' + leadingCharacters(destination.mid(destination.lastIndexOf('/') + 1), kMaxNameStem) + kPartTag;
}

} // namespace

QByteArray leadingCharacters(const QByteArray &name, int maxBytes)
{
    if (name.size() <= maxBytes)
        return name;
    int end = maxBytes;
    while (end > 0 && (uchar(name.at(end)) & 0xC0) == 0x80)
        --end;
    return name.left(end);
}

QString StagedFile::leftoverNameFilter()
{
    return QStringLiteral(".*") + QLatin1String(kPartTag) + QLatin1Char('*');
}

void StagedFile::syncDirectoryOf(const QByteArray &path)
{
    const int dirFd = ::open(directoryOf(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

bool StagedFile::isLeftoverOf(const QString &destination, const QString &name)
{
    const QByteArray prefix = tempNamePrefix(destination.toUtf8());
    const QByteArray candidate = name.toUtf8();
    const int digits = candidate.size() - prefix.size();
    if (!candidate.startsWith(prefix) || digits < 1 || digits > 8)
        return false;
    for (int i = prefix.size(); i < candidate.size(); ++i) {
        const char c = candidate.at(i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

StagedFile::StagedFile(const QString &destination)
    : m_destination(destination.toUtf8())
{
    const int slash = m_destination.lastIndexOf('/');
    const QByteArray dir = slash < 0 ? QByteArray() : m_destination.left(slash + 1);
    const QByteArray prefix = tempNamePrefix(m_destination);
    for (int i = 0; i < kAttempts && m_fd < 0; ++i) {
        const QByteArray candidate =
            dir + prefix + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        // The mode that writing the destination directly would have given.
        m_fd = ::open(candidate.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd >= 0)
            m_tempPath = candidate;
        else if (errno != EEXIST)
            break;
    }
    if (m_fd < 0)
        return;
    // Rewriting a file in place keeps its permissions; so does the rename.
    struct stat st;
    if (::stat(m_destination.constData(), &st) == 0 && S_ISREG(st.st_mode))
        ::fchmod(m_fd, st.st_mode & 07777);
}

StagedFile::~StagedFile()
{
    discard();
}

bool StagedFile::commit()
{
    if (m_fd < 0)
        return false;
    // Writers that took the path wrote the same inode, so this flushes their
    // bytes too.
    const bool synced = ::fsync(m_fd) == 0;
    const bool closed = ::close(m_fd) == 0;
    m_fd = -1;
    if (!synced || !closed || ::rename(m_tempPath.constData(), m_destination.constData()) != 0) {
        ::unlink(m_tempPath.constData());
        m_tempPath.clear();
        return false;
    }
    m_tempPath.clear();
    // Makes the rename itself durable; the file is in place either way.
    syncDirectoryOf(m_destination);
    return true;
}

void StagedFile::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tempPath.isEmpty()) {
        ::unlink(m_tempPath.constData());
        m_tempPath.clear();
    }
}

#include "bannercache.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The size that image bytes declare, from their header only; invalid when
// no image format knows them.
QSize declaredSize(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer).size();
}

} // namespace

bool BannerCache::isBannerSize(const QSize &size)
{
    return !size.isEmpty() && qint64(size.width()) * size.height() <= MaxImagePixels;
}

QImage BannerCache::decodeImage(const QByteArray &bytes)
{
    if (!isBannerSize(declaredSize(bytes)))
        return QImage();
    const QImage image = QImage::fromData(bytes);
    // A decoder that went past its own header is not believed either.
    return isBannerSize(image.size()) ? image : QImage();
}

QString BannerCache::imagePath()
{
    return QDir::tempPath() + QLatin1String("/voicenest_banner.jpg");
}

QString BannerCache::linkPath()
{
    return QDir::tempPath() + QLatin1String("/voicenest_banner.txt");
}

bool BannerCache::load(QByteArray *image, QString *link)
{
    *image = readOwnFile(imagePath());
    *link = decodeLink(readOwnFile(linkPath()));
    // Bytes that are no image at all are left to the window, as from the
    // network; an image too large to decode sends us to the banner server.
    const QSize size = declaredSize(*image);
    if (size.isValid() && !isBannerSize(size))
        image->clear();
    return !image->isEmpty() && !link->isEmpty();
}

void BannerCache::store(const QPixmap &image, const QString &link)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (image.save(&buffer, "JPG"))
        writeWholeFile(imagePath(), jpeg);
    writeWholeFile(linkPath(), encodeLink(link));
}

void BannerCache::remove()
{
    // unlink removes a link itself, never what it points to.
    QFile::remove(imagePath());
    QFile::remove(linkPath());
}

QByteArray BannerCache::encodeLink(const QString &link)
{
    return link.toUtf8().toPercentEncoding();
}

QString BannerCache::decodeLink(const QByteArray &bytes)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

QByteArray BannerCache::readOwnFile(const QString &path)
{
    // O_NOFOLLOW refuses a link, O_NONBLOCK keeps a planted pipe from
    // blocking the open; the checks then run on what was really opened.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray content;
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()) {
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                content.clear();
                break;
            }
            if (got == 0)
                break;
            content.append(chunk, int(got));
        }
    }
    ::close(fd);
    return content;
}

bool BannerCache::writeWholeFile(const QString &path, const QByteArray &bytes)
{
    const QFileInfo target(path);
    QTemporaryFile temporary(target.absolutePath() + QLatin1Char('/') + target.fileName()
                             + QLatin1String(".XXXXXX"));
    if (!temporary.open() || temporary.write(bytes) != bytes.size() || !temporary.flush()
        || ::fsync(temporary.handle()) != 0)
        return false;
    // rename replaces a link or file at path itself and never writes through
    // it; in a sticky directory it fails for another user's file.
    if (::rename(QFile::encodeName(temporary.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
        return false;
    temporary.setAutoRemove(false);
    return true;
}

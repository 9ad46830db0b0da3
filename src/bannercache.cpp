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

// Formats whose header states the size of the picture that their decoder
// makes, so that the size can be judged before any memory is spent. Others
// may not: an icon's directory names at most 256 by 256 while a PNG inside
// decodes at its own size, and what plug-ins on the user's machine add
// promises nothing. Names as Qt's readers give them.
bool isBannerFormat(const QByteArray &format)
{
    static const char *const formats[] = {"png", "jpeg", "gif", "bmp"};
    for (const char *known : formats) {
        if (format == known)
            return true;
    }
    return false;
}

enum class Verdict { NoPicture, Refused, Banner };

// Judges the bytes on reader's device from their header alone; reader is
// then ready to decode them with the very handler that was judged.
Verdict judge(QImageReader *reader)
{
    // The content alone names the format: no file name, suffix or format
    // hint chooses a handler that the list has not seen.
    reader->setDecideFormatFromContent(true);
    const QByteArray format = reader->format();
    if (format.isEmpty())
        return Verdict::NoPicture;
    if (!isBannerFormat(format) || !BannerCache::isBannerSize(reader->size()))
        return Verdict::Refused;
    return Verdict::Banner;
}

} // namespace

bool BannerCache::isBannerSize(const QSize &size)
{
    return !size.isEmpty() && qint64(size.width()) * size.height() <= MaxImagePixels;
}

QImage BannerCache::decodeImage(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (judge(&reader) != Verdict::Banner)
        return QImage();
    const QImage image = reader.read();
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
    // network; an image that would not be decoded sends us to the banner
    // server.
    QBuffer buffer;
    buffer.setData(*image);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (judge(&reader) == Verdict::Refused)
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

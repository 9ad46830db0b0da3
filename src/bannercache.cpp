#include "bannercache.h"

#include "bannerimagevet.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using BannerImageVet::isGif;
using BannerImageVet::isJpeg;
using BannerImageVet::isPng;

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

// Readies bytes for a decoder before any decoder has seen them: a PNG loses
// the chunks that a decoder would inflate without bound, and what each
// format's header and compressed data make a decoder do is judged
// (BannerImageVet). Refused when they do not pass.
Verdict vet(QByteArray *bytes)
{
    constexpr qint64 maxPixels = BannerCache::MaxImagePixels;
    if (isPng(*bytes)) {
        std::optional<QByteArray> png = BannerImageVet::pngForDecoder(*bytes, maxPixels);
        if (!png)
            return Verdict::Refused;
        *bytes = *png;
    } else if (isGif(*bytes)) {
        if (!BannerImageVet::isBoundedGif(*bytes, maxPixels))
            return Verdict::Refused;
    } else if (isJpeg(*bytes)) {
        if (!BannerImageVet::isBoundedJpeg(*bytes, maxPixels))
            return Verdict::Refused;
    }
    return Verdict::Banner;
}

// Judges the vetted bytes on reader's device from their header alone;
// reader is then ready to decode them with the very handler that was
// judged.
Verdict judge(QImageReader *reader, const QByteArray &bytes)
{
    // The content alone names the format: no file name, suffix or format
    // hint chooses a handler that the list has not seen.
    reader->setDecideFormatFromContent(true);
    const QByteArray format = reader->format();
    if (format.isEmpty())
        return Verdict::NoPicture;
    if (!isBannerFormat(format) || !BannerCache::isBannerSize(reader->size()))
        return Verdict::Refused;
    // A PNG, GIF or JPEG handler only for bytes that vet judged as such.
    if ((format == "png") != isPng(bytes) || (format == "gif") != isGif(bytes)
        || (format == "jpeg") != isJpeg(bytes))
        return Verdict::Refused;
    return Verdict::Banner;
}

// Banner image bytes vetted, then judged from their header: the one road
// that both a downloaded and a cached banner take to a decoder. The reader
// that was judged decodes them.
class JudgedBytes
{
public:
    explicit JudgedBytes(const QByteArray &bytes) : m_bytes(bytes), m_buffer(&m_bytes), m_reader(&m_buffer)
    {
        m_verdict = vet(&m_bytes);
        if (m_verdict != Verdict::Banner)
            return;
        m_buffer.open(QIODevice::ReadOnly);
        m_verdict = judge(&m_reader, m_bytes);
    }

    Verdict verdict() const { return m_verdict; }
    QImage read() { return m_reader.read(); }

private:
    QByteArray m_bytes;
    QBuffer m_buffer;
    QImageReader m_reader;
    Verdict m_verdict;
};

// A deep copy of image's pixels alone: none of the text or other metadata
// that the decoder kept travels on with it.
QImage pixelsOnly(const QImage &image)
{
    if (image.isNull())
        return QImage();
    QImage view(image.constBits(), image.width(), image.height(), image.bytesPerLine(), image.format());
    view.setColorTable(image.colorTable());
    return view.copy();
}

} // namespace

bool BannerCache::isBannerSize(const QSize &size)
{
    return !size.isEmpty() && qint64(size.width()) * size.height() <= MaxImagePixels;
}

QImage BannerCache::decodeImage(const QByteArray &bytes)
{
    JudgedBytes judged(bytes);
    if (judged.verdict() != Verdict::Banner)
        return QImage();
    const QImage image = judged.read();
    // A decoder that went past its own header is not believed either.
    return isBannerSize(image.size()) ? pixelsOnly(image) : QImage();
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
    *image = readOwnFile(imagePath(), MaxBannerBytes);
    *link = decodeLink(readOwnFile(linkPath(), MaxBannerBytes));
    // Bytes that are no image at all are left to the window, as from the
    // network; an image that would not be decoded sends us to the banner
    // server.
    if (JudgedBytes(*image).verdict() == Verdict::Refused)
        image->clear();
    return !image->isEmpty() && !link->isEmpty();
}

void BannerCache::store(const QPixmap &image, const QString &link)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // The JPEG writer stores an image's text as comments, and the cache is
    // read back through the byte limit: the pixels alone go in.
    if (pixelsOnly(image.toImage()).save(&buffer, "JPG"))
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

QByteArray BannerCache::readOwnFile(const QString &path, qint64 maxBytes)
{
    // O_NOFOLLOW refuses a link, O_NONBLOCK keeps a planted pipe from
    // blocking the open; the checks then run on what was really opened.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray content;
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()
        && qint64(status.st_size) <= maxBytes) {
        char chunk[65536];
        for (;;) {
            // One byte past the limit shows a file that grew since fstat.
            const qint64 room = maxBytes + 1 - qint64(content.size());
            const ssize_t got = ::read(fd, chunk, size_t(std::min<qint64>(room, qint64(sizeof chunk))));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                content.clear();
                break;
            }
            if (got == 0)
                break;
            content.append(chunk, int(got));
            if (qint64(content.size()) > maxBytes) {
                content.clear();
                break;
            }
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

#include "bannercache.h"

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

// Reads fields of outside bytes from the front. Every read is checked
// against the end in 64-bit arithmetic first; a read that does not fit
// yields no value and leaves the position where it was.
class ByteReader
{
public:
    explicit ByteReader(const QByteArray &bytes) : m_bytes(bytes) {}

    qint64 position() const { return m_position; }

    std::optional<QByteArray> take(qint64 count)
    {
        if (!fits(count))
            return std::nullopt;
        const QByteArray out = m_bytes.mid(int(m_position), int(count));
        m_position += count;
        return out;
    }
    std::optional<quint32> bigEndian32()
    {
        if (!fits(4))
            return std::nullopt;
        const quint32 value = quint32(byteAt(0)) << 24 | quint32(byteAt(1)) << 16 | quint32(byteAt(2)) << 8 | byteAt(3);
        m_position += 4;
        return value;
    }
    std::optional<quint16> littleEndian16()
    {
        if (!fits(2))
            return std::nullopt;
        const quint16 value = quint16(byteAt(0) | byteAt(1) << 8);
        m_position += 2;
        return value;
    }
    bool skip(qint64 count)
    {
        if (!fits(count))
            return false;
        m_position += count;
        return true;
    }

private:
    bool fits(qint64 count) const { return count >= 0 && count <= qint64(m_bytes.size()) - m_position; }
    uint byteAt(qint64 offset) const { return uchar(m_bytes.at(int(m_position + offset))); }

    const QByteArray &m_bytes;
    qint64 m_position = 0;
};

const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);

bool isGif(const QByteArray &bytes)
{
    return bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a");
}

// Ancillary PNG chunks that reach the decoder: stored as they are, so each
// costs at most its own bytes, and some of them change how the picture looks
// (transparency, gamma, colour space). The others go, above all zTXt, iTXt
// and iCCP, which the decoder inflates (up to 8 MB each, as many as come),
// and chunks unknown here, which may do the same in a later decoder. Only
// text and the colour profile are lost with them, which a banner does not
// need; dropping an ancillary chunk keeps a PNG valid.
bool isKeptAncillaryChunk(const QByteArray &type)
{
    static const char *const kept[] = {"tRNS", "gAMA", "cHRM", "sRGB", "sBIT", "bKGD", "pHYs", "tEXt"};
    for (const char *name : kept) {
        if (type == name)
            return true;
    }
    return false;
}

// The PNG without the chunks above, up to and with its IEND; none when its
// chunk list does not hold together (a length past the end, or no IEND).
// The chunks' checksums are left to the decoder.
std::optional<QByteArray> pngForDecoder(const QByteArray &bytes)
{
    constexpr quint32 kMaxChunkLength = 0x7fffffff;
    ByteReader in(bytes);
    std::optional<QByteArray> signature = in.take(kPngSignature.size());
    if (!signature || *signature != kPngSignature)
        return std::nullopt;
    QByteArray out = *signature;
    for (;;) {
        const qint64 start = in.position();
        const std::optional<quint32> length = in.bigEndian32();
        const std::optional<QByteArray> type = length ? in.take(4) : std::nullopt;
        // The data, then the checksum.
        if (!type || *length > kMaxChunkLength || !in.skip(qint64(*length) + 4))
            return std::nullopt;
        // A critical chunk (upper-case first letter) is the decoder's to
        // judge: it refuses those it does not know.
        const bool critical = (uchar(type->at(0)) & 0x20) == 0;
        if (critical || isKeptAncillaryChunk(*type))
            out.append(bytes.constData() + start, int(in.position() - start));
        if (*type == "IEND")
            return out;
    }
}

// Qt's GIF decoder allocates the logical screen of the header, whatever
// size its frames declare (the reader's size is the first frame's), and
// clips every frame to it. The screen must be a banner's size; without one
// the decoder would make up its own.
bool isBannerGifScreen(const QByteArray &bytes)
{
    ByteReader in(bytes);
    if (!in.skip(6))
        return false;
    const std::optional<quint16> width = in.littleEndian16();
    const std::optional<quint16> height = in.littleEndian16();
    return width && height && BannerCache::isBannerSize(QSize(*width, *height));
}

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
// the chunks that pngForDecoder drops and a GIF's screen is judged. Refused
// when they do not pass.
Verdict vet(QByteArray *bytes)
{
    if (bytes->startsWith(kPngSignature)) {
        std::optional<QByteArray> png = pngForDecoder(*bytes);
        if (!png)
            return Verdict::Refused;
        *bytes = *png;
    } else if (isGif(*bytes) && !isBannerGifScreen(*bytes)) {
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
    // A PNG or GIF handler only for bytes that vet judged as such.
    if ((format == "png") != bytes.startsWith(kPngSignature) || (format == "gif") != isGif(bytes))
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

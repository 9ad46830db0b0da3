#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class QImage;
class QPixmap;
class QSize;

// The last banner shown, kept in the system temporary directory so that the
// next run (step two above all) shows it without asking the banner server:
// the image re-encoded as JPEG and the click link as percent-encoded UTF-8.
//
// The directory is shared with every other user. Files are read only when
// they are regular files of our own (never through a link), and written whole
// under a fresh temporary name that is then renamed over the old file, so a
// planted file or link is neither believed nor written through.
class BannerCache
{
public:
    // The largest banner picture taken, in pixels: sixteen times the 468 by
    // 60 slot, so that a banner drawn at four times that resolution still
    // fits; the label scales it down anyway. Decoded at 32 bits a pixel that
    // is under 2 MB. The download limit does not bound this: a few kilobytes
    // of PNG can declare billions of pixels, and a 32-bit process cannot
    // even hold them.
    static constexpr qint64 MaxImagePixels = 16 * 468 * 60;
    // The largest banner taken, in bytes: downloaded, and read back from the
    // cache alike.
    static constexpr qint64 MaxBannerBytes = 270000;

    // Whether a picture of this size is taken as a banner.
    static bool isBannerSize(const QSize &size);
    // The picture of banner image bytes (a downloaded or a cached banner).
    // Only PNG, JPEG, GIF and BMP, told by the content, are decoded, and
    // only when their header declares at most MaxImagePixels: for a GIF the
    // logical screen, which its decoder allocates whatever its frames say.
    // Their compressed data must not make more work than their size
    // promises: a PNG's image data inflates to an end within what its
    // header implies, a GIF's LZW codes make no more pixels than its frames
    // hold, and a JPEG is Huffman-coded with few scans in the standard's
    // order. A PNG reaches the decoder without its compressed ancillary
    // chunks (text, colour profile), which would be inflated in memory
    // beyond any bound of the file's own size; a PNG whose chunk list does
    // not hold together is refused. The picture carries no text. Null
    // otherwise, and for bytes that are no picture.
    static QImage decodeImage(const QByteArray &bytes);

    static QString imagePath();
    static QString linkPath();

    // Both files' contents when both are usable and non-empty. A picture
    // that decodeImage would refuse is no cached banner.
    static bool load(QByteArray *image, QString *link);
    // Writes the image (its pixels alone, no text), then the link; failures
    // are not reported.
    static void store(const QPixmap &image, const QString &link);
    static void remove();

    // The link file's form: every byte of the UTF-8 text except letters,
    // digits and "-._~" as "%" and two upper-case hexadecimal digits.
    static QByteArray encodeLink(const QString &link);
    static QString decodeLink(const QByteArray &bytes);

    // The whole content of path when it is a regular file owned by the
    // current user of at most maxBytes bytes; null otherwise.
    static QByteArray readOwnFile(const QString &path, qint64 maxBytes);
    // Writes path whole through a temporary file in the same directory.
    static bool writeWholeFile(const QString &path, const QByteArray &bytes);
};

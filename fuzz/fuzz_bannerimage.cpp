// Hands arbitrary bytes (at most the download limit) to the banner's picture
// decoder, and to the banner cache as the cached picture, as a hostile
// banner server or a stale cache file would. The cache lives in a private
// directory that stands in for the system temporary directory. Checks:
//   - a decoded picture is within the pixel bound and carries no text;
//   - the cache hands back the bytes it holds, and a picture that decodes is
//     a cached banner;
//   - a decoded picture is stored again as a JPEG without text that decodes
//     to the same size and is a cached banner itself (when a JPEG can hold
//     it and it fits the byte limit).
// The options file sets a small malloc limit: a single large allocation is
// itself a finding, whatever the header declared.
#include "qtsandbox.h"

#include "bannercache.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace fuzzsupport;

namespace {

const QString kLink = QStringLiteral("https://vn.example/");

// libjpeg's largest side.
constexpr int kMaxJpegSide = 65500;

std::string Describe(const QSize &size)
{
    return std::to_string(size.width()) + " by " + std::to_string(size.height());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    const std::string root = PrivateDirectory("fuzz_bannerimage");
    MakeDir(root + "/tmp");
    // The cache's directory is the system temporary directory.
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    StartQt<QGuiApplication>((*argv)[0]);
    if (QDir::tempPath() != QString::fromStdString(root + "/tmp"))
        Fail("the cache is not in the private directory", QDir::tempPath().toStdString());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > size_t(BannerCache::MaxBannerBytes))
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    const QImage image = BannerCache::decodeImage(bytes);
    if (!image.isNull()) {
        if (!BannerCache::isBannerSize(image.size()))
            Fail("a picture past the bound was decoded", Describe(image.size()));
        if (!image.textKeys().isEmpty())
            Fail("the decoded picture carries text", Printable(image.textKeys().join(QLatin1Char(','))));
    }

    // The same bytes as the cached picture.
    if (!BannerCache::writeWholeFile(BannerCache::imagePath(), bytes)
        || !BannerCache::writeWholeFile(BannerCache::linkPath(), BannerCache::encodeLink(kLink)))
        Fail("cannot write the cache");
    QByteArray cachedBytes;
    QString cachedLink;
    const bool cached = BannerCache::load(&cachedBytes, &cachedLink);
    if (cached && (cachedBytes != bytes || cachedLink != kLink))
        Fail("the cache handed back other bytes or another link");
    if (!image.isNull() && !cached)
        Fail("a picture that decodes is no cached banner");

    if (!image.isNull()) {
        BannerCache::remove();
        BannerCache::store(QPixmap::fromImage(image), kLink);
        const QByteArray jpeg = BannerCache::readOwnFile(BannerCache::imagePath(), qint64(1) << 30);
        const bool jpegCanHoldIt = image.width() <= kMaxJpegSide && image.height() <= kMaxJpegSide;
        if (jpegCanHoldIt && jpeg.isEmpty())
            Fail("the picture was not stored", Describe(image.size()));
        if (jpegCanHoldIt) {
            QImage plain;
            if (!plain.loadFromData(jpeg, "JPG"))
                Fail("the stored picture is no JPEG");
            if (!plain.textKeys().isEmpty())
                Fail("the stored picture carries text", Printable(plain.textKeys().join(QLatin1Char(','))));
            if (BannerCache::decodeImage(jpeg).size() != image.size())
                Fail("the stored picture decodes to another size", Describe(image.size()));
            if (jpeg.size() <= BannerCache::MaxBannerBytes && !BannerCache::load(&cachedBytes, &cachedLink))
                Fail("the stored picture is no cached banner");
        }
    }
    BannerCache::remove();
    return 0;
}

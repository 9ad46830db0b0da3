#include "banner.h"
#include "bannercache.h"

#include "filebytes.h"
#include "pngfixture.h"
#include "savedvariable.h"
#include "slowimages.h"
#include "udpresponder.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPixmap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using vntest::UdpResponder;

namespace {

constexpr int kReplyTimeoutMs = 200;
constexpr int kPatientWaitMs = 5000;

const QByteArray kRequest("\x01\x01", 2);

// Points the banner lookup at a local responder for one test.
class BannerLookup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_host = bannerServerHost;
        m_port = bannerServerPort;
        bannerServerHost = QStringLiteral("127.0.0.1");
        bannerServerPort = server.port();
    }
    void TearDown() override
    {
        bannerServerHost = m_host;
        bannerServerPort = m_port;
    }

    UdpResponder server;

private:
    QString m_host;
    quint16 m_port = 0;
};

struct ReplyCase
{
    const char *name;
    QByteArray reply;
    bool valid;
    QString image;
    QString link;
};

void PrintTo(const ReplyCase &c, std::ostream *os)
{
    *os << c.name;
}

class BannerReply : public BannerLookup, public ::testing::WithParamInterface<ReplyCase>
{
};

TEST_P(BannerReply, ExactlyOneCommaGivesImageAndLink)
{
    const ReplyCase &c = GetParam();
    server.addReply(c.reply);
    Banner banner;
    banner.setReplyTimeout(kPatientWaitMs);
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();

    if (c.valid) {
        ASSERT_TRUE(found.wait(kPatientWaitMs));
        EXPECT_EQ(found.at(0).at(0).toString(), c.image);
        EXPECT_EQ(found.at(0).at(1).toString(), c.link);
    } else {
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 1; }, kPatientWaitMs));
        EXPECT_FALSE(found.wait(kReplyTimeoutMs));
    }
    EXPECT_EQ(server.requests().value(0), kRequest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BannerReply,
    ::testing::Values(
        ReplyCase{"ImageAndLink", "http://img.example/b.png,https://vn.example/x?a=1", true,
                  "http://img.example/b.png", "https://vn.example/x?a=1"},
        ReplyCase{"NotTrimmed", " http://i/ , l ", true, " http://i/ ", " l "},
        ReplyCase{"Latin1", "http://i/\xe9,x", true, QString::fromLatin1("http://i/\xe9"), "x"},
        ReplyCase{"EmptyLink", "http://img.example/b.png,", true, "http://img.example/b.png", ""},
        ReplyCase{"EmptyImage", ",https://vn.example/", true, "", "https://vn.example/"},
        ReplyCase{"NoComma", "http://img.example/b.png", false, "", ""},
        ReplyCase{"TwoCommas", "http://i/,l,m", false, "", ""},
        ReplyCase{"Empty", "", false, "", ""},
        // Only 1024 bytes are read: the second comma is cut off.
        ReplyCase{"CutAfter1024Bytes", "i," + QByteArray(1100, 'y') + ",z", true, "i", QString(1022, 'y')}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

TEST_F(BannerLookup, WithoutReplyAsksTwiceThenGivesUp)
{
    Banner banner;
    banner.setReplyTimeout(kReplyTimeoutMs);
    banner.run();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 2; }, kPatientWaitMs));
    QTest::qWait(3 * kReplyTimeoutMs);
    EXPECT_EQ(server.requests(), (QList<QByteArray>{kRequest, kRequest}));
}

TEST_F(BannerLookup, ReplyFromAnotherPortIsIgnoredAndDoesNotStopTheRepeat)
{
    server.addStep({UdpResponder::Datagram{"http://evil.example/i.png,http://evil.example/", true}});
    server.addReply("http://img.example/b.png,https://vn.example/");
    Banner banner;
    banner.setReplyTimeout(kReplyTimeoutMs);
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();

    ASSERT_TRUE(found.wait(kPatientWaitMs));
    EXPECT_EQ(server.requests().size(), 2);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.at(0).at(0).toString(), QStringLiteral("http://img.example/b.png"));
}

TEST_F(BannerLookup, ReplyStopsTheRepeat)
{
    // Long enough for the reply to be read before it on a loaded machine.
    constexpr int replyTimeoutMs = 1000;
    server.addReply("http://img.example/b.png,https://vn.example/");
    Banner banner;
    banner.setReplyTimeout(replyTimeoutMs);
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();
    ASSERT_TRUE(found.wait(kPatientWaitMs));
    QTest::qWait(replyTimeoutMs * 3 / 2);
    EXPECT_EQ(server.requests().size(), 1);
}

// The cache lives in the system temporary directory; each test gets its own.
class BannerCacheFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
        ASSERT_EQ(QDir::tempPath(), QDir(m_dir.path()).absolutePath());
    }

    static QPixmap somePixmap()
    {
        QPixmap pixmap(46, 6);
        pixmap.fill(QColor(30, 120, 200));
        return pixmap;
    }

    vntest::SavedVariable m_savedTmp{"TMPDIR"};
    QTemporaryDir m_dir;
};

TEST_F(BannerCacheFiles, StoreThenLoadKeepsImageAndLink)
{
    const QString link = QString::fromUtf8("https://vn.example/ä ö/ü?x=1&y=~-._");
    BannerCache::store(somePixmap(), link);

    EXPECT_EQ(vntest::readBytes(BannerCache::linkPath()),
              QByteArray("https%3A%2F%2Fvn.example%2F%C3%A4%20%C3%B6%2F%C3%BC%3Fx%3D1%26y%3D~-._"));
    QByteArray image;
    QString loaded;
    ASSERT_TRUE(BannerCache::load(&image, &loaded));
    EXPECT_EQ(loaded, link);
    QPixmap decoded;
    ASSERT_TRUE(decoded.loadFromData(image, "JPG"));
    EXPECT_EQ(decoded.size(), QSize(46, 6));
    // Written whole: no temporary files are left beside the two.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST_F(BannerCacheFiles, NeedsBothFilesNonEmpty)
{
    QByteArray image;
    QString link;
    EXPECT_FALSE(BannerCache::load(&image, &link));

    ASSERT_TRUE(vntest::writeBytes(BannerCache::imagePath(), "jpeg"));
    EXPECT_FALSE(BannerCache::load(&image, &link));
    ASSERT_TRUE(vntest::writeBytes(BannerCache::linkPath(), ""));
    EXPECT_FALSE(BannerCache::load(&image, &link));
    ASSERT_TRUE(vntest::writeBytes(BannerCache::linkPath(), "x"));
    EXPECT_TRUE(BannerCache::load(&image, &link));
    ASSERT_TRUE(QFile::remove(BannerCache::imagePath()));
    EXPECT_FALSE(BannerCache::load(&image, &link));
}

TEST_F(BannerCacheFiles, LinksAndPipesAreNotRead)
{
    const QString elsewhere = m_dir.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(vntest::writeBytes(elsewhere, "jpeg"));
    ASSERT_TRUE(QFile::link(elsewhere, BannerCache::imagePath()));
    ASSERT_TRUE(vntest::writeBytes(BannerCache::linkPath(), "x"));
    QByteArray image;
    QString link;
    EXPECT_FALSE(BannerCache::load(&image, &link));
    EXPECT_TRUE(image.isEmpty());

    ASSERT_TRUE(QFile::remove(BannerCache::imagePath()));
    ASSERT_EQ(::mkfifo(QFile::encodeName(BannerCache::imagePath()).constData(), 0600), 0);
    EXPECT_FALSE(BannerCache::load(&image, &link)); // and does not block on the pipe
}

TEST_F(BannerCacheFiles, AnotherUsersFileIsNotRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    ASSERT_TRUE(vntest::writeBytes(BannerCache::imagePath(), "jpeg"));
    ASSERT_TRUE(vntest::writeBytes(BannerCache::linkPath(), "x"));
    ASSERT_EQ(::chown(QFile::encodeName(BannerCache::linkPath()).constData(), 65534, 65534), 0);
    QByteArray image;
    QString link;
    EXPECT_FALSE(BannerCache::load(&image, &link));
}

TEST_F(BannerCacheFiles, StoreReplacesALinkInsteadOfWritingThroughIt)
{
    const QString victim = m_dir.filePath(QStringLiteral("victim"));
    ASSERT_TRUE(vntest::writeBytes(victim, "keep me"));
    ASSERT_TRUE(QFile::link(victim, BannerCache::imagePath()));
    ASSERT_TRUE(QFile::link(victim, BannerCache::linkPath()));

    BannerCache::store(somePixmap(), QStringLiteral("http://vn.example/"));

    EXPECT_EQ(vntest::readBytes(victim), QByteArray("keep me"));
    EXPECT_FALSE(QFileInfo(BannerCache::imagePath()).isSymLink());
    EXPECT_FALSE(QFileInfo(BannerCache::linkPath()).isSymLink());
    QByteArray image;
    QString link;
    EXPECT_TRUE(BannerCache::load(&image, &link));
}

// The size of a null image: nothing decoded.
const QSize kRefused(0, 0);

QByteArray rgbPng(quint32 width, quint32 height)
{
    return vntest::zeroPng(width, height, 8, vntest::PngColour::Rgb);
}

// The banner slot as Qt's writer makes it in format.
QByteArray slotIn(const char *format)
{
    QImage image(468, 60, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// The banner slot as Qt's writer makes a progressive JPEG: libjpeg's own
// progression.
QByteArray progressiveSlot()
{
    QImage image(468, 60, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPG");
    writer.setProgressiveScanWrite(true);
    writer.write(image);
    return bytes;
}

// One black pixel: Qt writes no GIF.
const QByteArray kGifPixel("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
                           ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                           35);

// The smallest GIF, on a logical screen just below the size from which Qt
// refuses it itself: the decoder allocates the screen (1 GB), not the frame.
QByteArray gifScreenBomb()
{
    return vntest::gifOnScreen(16383, 16383);
}

struct BannerImageCase
{
    const char *name;
    QByteArray (*bytes)();
    QSize decoded;
    bool cached; // taken from the cache
};

void PrintTo(const BannerImageCase &c, std::ostream *os)
{
    *os << c.name;
}

class BannerImage : public BannerCacheFiles, public ::testing::WithParamInterface<BannerImageCase>
{
};

// The picture's format and declared size decide, from the download and from
// the cache alike: only formats whose header states the size that is
// decoded are taken, and then only up to the bound. What is refused is
// never decoded and is no cached banner, so the server is asked. Bytes that
// are no picture are left to the window.
TEST_P(BannerImage, DecodedOnlyUpToTheBound)
{
    const BannerImageCase &c = GetParam();
    const QByteArray bytes = c.bytes();
    ASSERT_LE(bytes.size(), 270000);

    const QImage decoded = BannerCache::decodeImage(bytes);
    EXPECT_EQ(decoded.size(), c.decoded);
    // The picture alone: nothing of the file's text travels on.
    EXPECT_EQ(decoded.textKeys(), QStringList());

    ASSERT_TRUE(vntest::writeBytes(BannerCache::imagePath(), bytes));
    ASSERT_TRUE(vntest::writeBytes(BannerCache::linkPath(), "x"));
    QByteArray image;
    QString link;
    EXPECT_EQ(BannerCache::load(&image, &link), c.cached);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BannerImage,
    ::testing::Values(
        BannerImageCase{"BannerSlot", [] { return rgbPng(468, 60); }, QSize(468, 60), true},
        BannerImageCase{"FourTimesTheSlotEachWay", [] { return rgbPng(1872, 240); }, QSize(1872, 240), true},
        BannerImageCase{"OneRowOverTheBound", [] { return rgbPng(1872, 241); }, kRefused, false},
        BannerImageCase{"NarrowStripOverTheBound",
                        [] { return vntest::zeroPng(BannerCache::MaxImagePixels + 1, 1, 8, vntest::PngColour::Grey); },
                        kRefused, false},
        BannerImageCase{"HugeOneBitPng", vntest::hugeOneBitPng, kRefused, false},
        BannerImageCase{"LargeRgbaPng", vntest::largeRgbaPng, kRefused, false},
        BannerImageCase{"NoPicture", [] { return QByteArray("<html>404</html>"); }, kRefused, true},
        // The directory says 256 by 256; the PNG inside decodes to 256 MB.
        BannerImageCase{"IcoAroundLargeRgbaPng", vntest::largeRgbaIco, kRefused, false},
        // A format outside the list, although this one would tell the truth.
        BannerImageCase{"PpmOfTheBannerSlot", [] { return slotIn("PPM"); }, kRefused, false},
        // Guard rows: the other formats of the list (the cache itself is JPEG).
        BannerImageCase{"JpegOfTheBannerSlot", [] { return slotIn("JPG"); }, QSize(468, 60), true},
        BannerImageCase{"BmpOfTheBannerSlot", [] { return slotIn("BMP"); }, QSize(468, 60), true},
        BannerImageCase{"GifPixel", [] { return kGifPixel; }, QSize(1, 1), true},
        // The header's logical screen decides, not the frame.
        BannerImageCase{"GifScreenOverTheBound", gifScreenBomb, kRefused, false},
        // Guard rows: a screen just over and at the bound around a small frame.
        BannerImageCase{"GifScreenOneRowOverTheBound", [] { return vntest::gifOnScreen(1872, 241); }, kRefused,
                        false},
        BannerImageCase{"GifScreenAtTheBound", [] { return vntest::gifOnScreen(1872, 240); }, QSize(1872, 240),
                        true},
        // 30 chunks of compressed text, 237 MB once inflated: they never
        // reach the decoder, and the banner still shows.
        BannerImageCase{"PngWithCompressedTextBomb", vntest::zTxtBombPng, QSize(468, 60), true},
        // An ordinary banner with a colour profile and short texts shows,
        // without the texts.
        BannerImageCase{"PngWithProfileAndTexts", vntest::annotatedPng, QSize(468, 60), true},
        // Sizes whose product overflows 64 bits when signed.
        BannerImageCase{"PngHeaderOfTheLargestSizes",
                        [] { return rgbPng(1, 1).replace(16, 8, QByteArray(8, '\xff')); }, kRefused, false},
        // Guard row: a chunk that runs past the end is no PNG to hand on.
        BannerImageCase{"PngChunkPastTheEnd", [] { return rgbPng(468, 60).left(40); }, kRefused, false},
        // Within the bytes and pixels, but made to take the decoder seconds
        // to minutes: scans that visit every block again without a byte of
        // data, LZW codes of thousands of pixels far past a 1 by 1 frame,
        // and image data that inflates to 272 MB past the last row.
        BannerImageCase{"JpegArithmeticRefinementScans", vntest::arithmeticRefinementJpeg, kRefused, false},
        BannerImageCase{"JpegHuffmanRefinementScans", vntest::huffmanRefinementJpeg, kRefused, false},
        BannerImageCase{"GifLzwStringsPastTheFrame", vntest::lzwStringBombGif, kRefused, false},
        BannerImageCase{"PngImageDataPastTheRows", vntest::trailingZerosPng, kRefused, false},
        // 179 bytes of CMYK, 8 by 56160 pixels, but four times that in the
        // 32 by 32 MCUs that the decoder works in.
        BannerImageCase{"JpegMostlyPaddingInItsMcus", vntest::paddedCmykJpeg, kRefused, false},
        // Guard rows: ordinary banners that take those roads.
        BannerImageCase{"JpegProgressiveOfTheBannerSlot", progressiveSlot, QSize(468, 60), true},
        BannerImageCase{"PngInterlacedBannerSlot", [] { return vntest::interlacedPng(468, 60); }, QSize(468, 60),
                        true},
        BannerImageCase{"PngInterlacedOddSize", [] { return vntest::interlacedPng(7, 3); }, QSize(7, 3), true},
        BannerImageCase{"GifBannerSlot", [] { return vntest::ordinaryGif(468, 60, 1); }, QSize(468, 60), true},
        BannerImageCase{"GifBannerSlotOfSeveralFrames", [] { return vntest::ordinaryGif(468, 60, 4); },
                        QSize(468, 60), true}),
    [](const ::testing::TestParamInfo<BannerImageCase> &info) { return std::string(info.param.name); });

struct CacheSizeCase
{
    const char *name;
    qint64 imageBytes;
    qint64 linkBytes;
    bool loaded;
};

void PrintTo(const CacheSizeCase &c, std::ostream *os)
{
    *os << c.name;
}

class BannerCacheSize : public BannerCacheFiles, public ::testing::WithParamInterface<CacheSizeCase>
{
};

// The cache is read through the download's byte limit: a larger file is no
// cached banner, whoever wrote it, and is not read into memory.
TEST_P(BannerCacheSize, ReadOnlyUpToTheByteLimit)
{
    const CacheSizeCase &c = GetParam();
    ASSERT_TRUE(vntest::writeBytes(BannerCache::imagePath(), QByteArray(int(c.imageBytes), 'j')));
    ASSERT_TRUE(vntest::writeBytes(BannerCache::linkPath(), QByteArray(int(c.linkBytes), 'l')));
    QByteArray image;
    QString link;
    EXPECT_EQ(BannerCache::load(&image, &link), c.loaded);
    EXPECT_LE(image.size(), BannerCache::MaxBannerBytes);
    EXPECT_LE(link.size(), BannerCache::MaxBannerBytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, BannerCacheSize,
                         ::testing::Values(CacheSizeCase{"ImageAtTheLimit", 270000, 10, true},
                                           CacheSizeCase{"ImageOverTheLimit", 270001, 10, false},
                                           CacheSizeCase{"ImageOfTenMegabytes", 10000000, 10, false},
                                           CacheSizeCase{"LinkOverTheLimit", 1000, 270001, false}),
                         [](const ::testing::TestParamInfo<CacheSizeCase> &info) { return std::string(info.param.name); });

// The JPEG writer would store an image's text as comments (the decoder keeps
// a PNG's text chunks as such text): the cache holds the pixels alone.
TEST_F(BannerCacheFiles, StoreKeepsNoText)
{
    QImage picture(468, 60, QImage::Format_RGB32);
    picture.fill(QColor(30, 120, 200));
    picture.setText(QStringLiteral("Comment"), QString(200000, QLatin1Char('t')));
    BannerCache::store(QPixmap::fromImage(picture), QStringLiteral("http://vn.example/"));

    const QByteArray cached = vntest::readBytes(BannerCache::imagePath());
    EXPECT_LT(cached.size(), 20000);
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(cached, "JPG"));
    EXPECT_EQ(decoded.size(), QSize(468, 60));
    EXPECT_EQ(decoded.textKeys(), QStringList());
}

// The cache holds what the window showed, written again as JPEG: whatever
// the shape of a banner that was shown, the next run shows it from the
// cache, in the same size. A strip one pixel wide is mostly padding in the
// JPEG writer's blocks.
TEST_F(BannerCacheFiles, StoredBannerOfAnyShapeIsShownFromTheCache)
{
    const QSize shapes[] = {{468, 60}, {1872, 240}, {1, 64512}, {64301, 6}, {7, 64182}, {17, 26428}};
    for (const QSize &shape : shapes) {
        SCOPED_TRACE(shape.width());
        QImage picture(shape, QImage::Format_RGB32);
        picture.fill(QColor(30, 120, 200));
        BannerCache::store(QPixmap::fromImage(picture), QStringLiteral("http://vn.example/"));
        QByteArray image;
        QString link;
        ASSERT_TRUE(BannerCache::load(&image, &link));
        EXPECT_EQ(BannerCache::decodeImage(image).size(), shape);
    }
}

TEST_F(BannerCacheFiles, RemoveTakesBothFiles)
{
    BannerCache::store(somePixmap(), QStringLiteral("http://vn.example/"));
    BannerCache::remove();
    EXPECT_FALSE(QFileInfo::exists(BannerCache::imagePath()));
    EXPECT_FALSE(QFileInfo::exists(BannerCache::linkPath()));
}

} // namespace

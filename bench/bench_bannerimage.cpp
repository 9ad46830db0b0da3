// CPU time of the banner's picture decoder (BannerCache::decodeImage) for
// pictures within the banner's bounds that keep a decoder busy (the shapes
// of tests/support/update/slowimages.h), beside an ordinary 468 by 60 banner
// in each format the banner takes.
//
//   bench_bannerimage [--repeat N] [--limit SECONDS]
//
// Each row is the median of N runs of decodeImage, each in a child process
// killed past the limit ("> limit"), timed in CPU time inside the child
// after an untimed decoding of the ordinary banner of its format; the
// ratio to the ordinary banner of its format (JPEG rows to the baseline
// JPEG); whether the decoder gave a picture ("shown", with its size) or none
// ("refused"); and the bytes given to it. The decoder runs on the window's
// thread, so its CPU time is how long the window stops answering.
#include "bannercache.h"
#include "boundedchild.h"
#include "slowimages.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace {

struct Run
{
    double cpuMs = 0;
    int width = 0;
    int height = 0;
};

struct Row
{
    const char *name;
    QByteArray bytes;
    // The row this one is compared to; none for an ordinary banner that is
    // its format's reference.
    int reference;
};

double cpuMs()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// One decoding in a child process; nothing when it took more than limitMs.
// The child first decodes warmUp untimed: its first touches of the memory
// that it shares with the parent cost it some milliseconds, as much as an
// ordinary banner's whole decoding.
std::optional<Run> runOnce(const QByteArray &bytes, const QByteArray &warmUp, int limitMs)
{
    return vntest::runInChild<Run>(limitMs, [&] {
        BannerCache::decodeImage(warmUp);
        const double start = cpuMs();
        const QImage image = BannerCache::decodeImage(bytes);
        return Run{cpuMs() - start, image.width(), image.height()};
    });
}

// The ordinary banner: gradients and stripes, as a drawn banner has.
QImage ordinaryBanner()
{
    QImage image(468, 60, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(40 + x * 180 / 468, 90 + y * 2, (x / 13 + y / 10) % 2 ? 200 : 120));
    }
    return image;
}

QByteArray written(const QImage &image, const char *format, bool progressive = false)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    writer.write(image);
    return buffer.data();
}

} // namespace

int main(int argc, char **argv)
{
    int repeat = 3;
    int limitSeconds = 150;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc)
            limitSeconds = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--repeat N] [--limit SECONDS]\n", argv[0]);
            return 2;
        }
    }
    // The decoders' warnings about the hostile pictures are not the figures.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // Image plug-ins are found through the application's library paths; no
    // window system is needed to decode.
    QCoreApplication app(argc, argv);

    const QImage banner = ordinaryBanner();
    enum { Png, InterlacedPng, Jpeg, ProgressiveJpeg, Gif, AnimatedGif, Bmp, ProgressiveJpegAtTheBound };
    const std::vector<Row> rows = {
        {"png", written(banner, "png"), -1},
        {"png, interlaced", vntest::interlacedPng(468, 60), Png},
        {"jpeg, baseline", written(banner, "jpeg"), -1},
        {"jpeg, progressive", written(banner, "jpeg", true), Jpeg},
        {"gif", vntest::ordinaryGif(468, 60, 1), -1},
        {"gif, 4 frames", vntest::ordinaryGif(468, 60, 4), Gif},
        {"bmp", written(banner, "bmp"), -1},
        // The largest banner, four times the slot each way: what a picture
        // of the pixel bound costs when it is honest.
        {"jpeg, progressive, 1872x240", written(banner.scaled(1872, 240), "jpeg", true), -1},
        {"jpeg arithmetic refinements", vntest::arithmeticRefinementJpeg(), Jpeg},
        {"jpeg huffman refinements", vntest::huffmanRefinementJpeg(), Jpeg},
        {"gif lzw string bomb", vntest::lzwStringBombGif(), Gif},
        {"png trailing zeros", vntest::trailingZerosPng(), Png},
        {"jpeg deep progression", vntest::deepConsistentProgressiveJpeg(), ProgressiveJpegAtTheBound},
        {"jpeg padded cmyk", vntest::paddedCmykJpeg(), Jpeg},
        {"jpeg repeated baseline scans", vntest::repeatedScanBaselineJpeg(), Jpeg},
        // The most padding still taken: six samples a pixel of the bound.
        {"jpeg padded cmyk, 16x21056", vntest::coarselySampledCmykJpeg(16, 21056), ProgressiveJpegAtTheBound},
    };
    // Plug-ins and decoders are loaded here, once, before the children
    // start.
    for (int i = Png; i <= ProgressiveJpegAtTheBound; ++i)
        BannerCache::decodeImage(rows[size_t(i)].bytes);

    std::printf("BannerCache::decodeImage, CPU ms, median of %d, limit %d s\n", repeat, limitSeconds);
    std::printf("%-30s %7s %12s %9s  %s\n", "picture", "bytes", "cpu ms", "ratio", "result");
    std::vector<std::optional<double>> medians;
    for (const Row &row : rows) {
        std::vector<double> times;
        Run last;
        bool finished = true;
        for (int i = 0; i < repeat && finished; ++i) {
            const Row &warmUp = row.reference >= 0 ? rows[size_t(row.reference)] : row;
            const std::optional<Run> run = runOnce(row.bytes, warmUp.bytes, limitSeconds * 1000);
            finished = bool(run);
            if (run) {
                times.push_back(run->cpuMs);
                last = *run;
            }
        }
        std::optional<double> median;
        if (finished) {
            std::sort(times.begin(), times.end());
            median = times[times.size() / 2];
        }
        medians.push_back(median);

        char ms[32] = "> limit";
        if (median)
            std::snprintf(ms, sizeof ms, "%.2f", *median);
        char ratio[32] = "ref";
        if (row.reference >= 0) {
            const std::optional<double> base = medians[size_t(row.reference)];
            if (median && base && *base > 0)
                std::snprintf(ratio, sizeof ratio, *median / *base < 10 ? "%.1fx" : "%.0fx", *median / *base);
            else
                std::snprintf(ratio, sizeof ratio, "-");
        }
        char result[48] = "-";
        if (median && last.width > 0)
            std::snprintf(result, sizeof result, "shown %dx%d", last.width, last.height);
        else if (median)
            std::snprintf(result, sizeof result, "refused");
        std::printf("%-30s %7d %12s %9s  %s\n", row.name, int(row.bytes.size()), ms, ratio, result);
        std::fflush(stdout);
    }
    return 0;
}

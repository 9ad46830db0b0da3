// Time to show a news text of up to 4095 bytes on the news line, for the
// hostile shapes of the news line's tests (nested tables, lists and blocks,
// huge paddings, sizes and fonts) and an ordinary news text.
//
//   bench_news [--repeat N] [--limit SECONDS] [--raw]
//
// Each row is the median of N runs of NewsBanner::setNews followed by one
// painted frame, and the height the line took. --raw lays the text out as
// it came instead (a QTextDocument given the markup unchanged, as the news
// line once did), for comparison. Every run is a child process that is
// killed past the limit ("> limit"): some raw layouts take hours.
#include "boundedchild.h"
#include "hostilenews.h"
#include "newsbanner.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTextDocument>


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

struct Run
{
    double ms = 0;
    int height = 0;
};

// One layout of the text in a child process; nothing when it took more than
// limitMs.
std::optional<Run> runOnce(const QString &html, bool raw, int limitMs)
{
    return vntest::runInChild<Run>(limitMs, [&] {
        QElapsedTimer clock;
        clock.start();
        int height = 0;
        if (raw) {
            QTextDocument document;
            document.setHtml(html);
            document.setDocumentMargin(0);
            height = int(document.size().height());
        } else {
            NewsBanner news;
            news.resize(600, 16);
            news.setNews(html);
            QImage frame(600, 64, QImage::Format_ARGB32_Premultiplied);
            news.render(&frame);
            height = news.maximumHeight();
        }
        return Run{clock.nsecsElapsed() / 1e6, height};
    });
}

} // namespace

int main(int argc, char **argv)
{
    int repeat = 5;
    int limitSeconds = 20;
    bool raw = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc)
            limitSeconds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--raw") == 0)
            raw = true;
        else {
            std::fprintf(stderr, "usage: %s [--repeat N] [--limit SECONDS] [--raw]\n", argv[0]);
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QApplication app(argc, argv);

    std::vector<vntest::HostileNews> rows = vntest::hostileNews();
    rows.insert(rows.begin(), vntest::HostileNews{
                                  "OrdinaryNews",
                                  QStringLiteral("Voicenest 2.0 is <b>out</b>: <a href=\"https://vn.example/\">read "
                                                 "more</a><!--URL=https://vn.example/news-->")});
    {
        // Fonts are loaded once here, before the children start.
        NewsBanner warm;
        warm.setNews(QStringLiteral("warm <b>up</b>"));
    }

    std::printf("%s, median of %d, limit %d s\n", raw ? "raw QTextDocument" : "news line", repeat, limitSeconds);
    std::printf("%-26s %6s %12s %10s\n", "shape", "bytes", "ms", "height");
    for (const vntest::HostileNews &row : rows) {
        std::vector<double> times;
        int height = 0;
        bool finished = true;
        for (int i = 0; i < repeat && finished; ++i) {
            const std::optional<Run> run = runOnce(row.html, raw, limitSeconds * 1000);
            finished = bool(run);
            if (run) {
                times.push_back(run->ms);
                height = run->height;
            }
        }
        char ms[32];
        if (finished) {
            std::sort(times.begin(), times.end());
            std::snprintf(ms, sizeof ms, "%.1f", times[times.size() / 2]);
        } else {
            std::snprintf(ms, sizeof ms, "> %d000", limitSeconds);
        }
        std::printf("%-26s %6d %12s %10s\n", row.name, int(row.html.toUtf8().size()), ms,
                    finished ? QByteArray::number(height).constData() : "-");
        std::fflush(stdout);
    }
    return 0;
}

#include "newsbanner.h"
#include "urlclicklabel.h"

#include "boundedchild.h"
#include "hostilenews.h"
#include "linkrecorder.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using vntest::HostileNews;
using vntest::LinkRecorder;

namespace {

// Bounds for waits on the ticker's timers, which a loaded machine delays.
constexpr int kPatientWaitMs = 10000;

struct ClickUrlCase
{
    const char *name;
    const char *html;
    const char *clickUrl;
};

void PrintTo(const ClickUrlCase &c, std::ostream *os)
{
    *os << c.name;
}

class NewsClickUrl : public ::testing::TestWithParam<ClickUrlCase>
{
};

TEST_P(NewsClickUrl, TakenFromTheUrlComment)
{
    NewsBanner news;
    news.setNews(QString::fromUtf8(GetParam().html));
    EXPECT_EQ(news.clickUrl(), QString::fromUtf8(GetParam().clickUrl));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewsClickUrl,
    ::testing::Values(
        ClickUrlCase{"NoComment", "Version 7 is out <b>now</b>", ""},
        ClickUrlCase{"UrlComment", "News <!--URL=http://vn.example/news?a=1--> more", "http://vn.example/news?a=1"},
        ClickUrlCase{"KeyIsCaseSensitive", "<!--url=http://vn.example/-->", ""},
        ClickUrlCase{"NoEqualsSign", "<!--URL http://vn.example/-->", ""},
        ClickUrlCase{"OtherKey", "<!--LINK=http://vn.example/-->", ""},
        ClickUrlCase{"ValueKeptAsWritten", "<!--URL= http://vn.example/%41 -->", " http://vn.example/%41 "},
        ClickUrlCase{"TwoCommentsMatchFirstToLast", "<!--URL=http://a.example/--> x <!--y-->",
                     "http://a.example/--> x <!--y"},
        ClickUrlCase{"CommentAcrossLines", "<!--URL=http://a.example/\nb-->", "http://a.example/\nb"},
        ClickUrlCase{"EmptyComment", "<!---->", ""}),
    [](const ::testing::TestParamInfo<ClickUrlCase> &info) { return std::string(info.param.name); });

TEST(NewsClickUrlReset, NewNewsWithoutCommentDropsTheOldLink)
{
    NewsBanner news;
    news.setNews(QStringLiteral("<!--URL=http://a.example/-->"));
    news.setNews(QStringLiteral("plain"));
    EXPECT_TRUE(news.clickUrl().isEmpty());
}

struct NewsPressCase
{
    const char *name;
    const char *html;
    int x; // widget x of the press; the text starts at 0
    QStringList opened;
};

void PrintTo(const NewsPressCase &c, std::ostream *os)
{
    *os << c.name;
}

class NewsPress : public ::testing::TestWithParam<NewsPressCase>
{
};

// The line is 10 pixels wide, so the text starts at its left edge (width
// minus 10) and a press near x = 0 lands on the first word.
TEST_P(NewsPress, OpensOnlyWebLinks)
{
    LinkRecorder browser;
    NewsBanner news;
    news.resize(10, 16);
    news.setNews(QString::fromUtf8(GetParam().html));
    QTest::mousePress(&news, Qt::LeftButton, Qt::NoModifier, QPoint(GetParam().x, 4));
    EXPECT_EQ(browser.opened, GetParam().opened);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewsPress,
    ::testing::Values(
        NewsPressCase{"LinkOfTheTextBeatsClickUrl",
                      "<a href=\"http://a.example/\">WWWWWWWW</a> <!--URL=https://c.example/-->", 3,
                      {"http://a.example/"}},
        NewsPressCase{"ClickUrlOutsideTheLinks", "<a href=\"http://a.example/\">W</a> <!--URL=https://c.example/-->",
                      2000, {"https://c.example/"}},
        NewsPressCase{"NothingWithoutClickUrl", "<a href=\"http://a.example/\">W</a>", 2000, {}},
        NewsPressCase{"FileLinkOfTheTextIgnored",
                      "<a href=\"file:///etc/passwd\">WWWWWWWW</a> <!--URL=https://c.example/-->", 3, {}},
        NewsPressCase{"ScriptLinkOfTheTextIgnored", "<a href=\"javascript:alert(1)\">WWWWWWWW</a>", 3, {}},
        NewsPressCase{"FileClickUrlIgnored", "news <!--URL=file:///home/user/.ssh/id_rsa-->", 2000, {}},
        NewsPressCase{"SchemeLessClickUrlIgnored", "news <!--URL=vn.example/news-->", 2000, {}}),
    [](const ::testing::TestParamInfo<NewsPressCase> &info) { return std::string(info.param.name); });

// A 20-pixel line: the text starts at 10 and an empty text has left the line
// once it is past -10, 40 ticks later.
TEST(NewsTicker, EmptyTextTravelsPausesForThreeSecondsAndStartsAgain)
{
    NewsBanner news;
    news.resize(20, 16);
    news.show();
    news.setNews(QString());
    EXPECT_FLOAT_EQ(news.position(), 10.0f);

    ASSERT_TRUE(QTest::qWaitFor([&] { return news.isPaused(); }, kPatientWaitMs));
    EXPECT_FLOAT_EQ(news.position(), 10.0f);
    QTest::qWait(NewsBanner::PauseMs / 2);
    EXPECT_TRUE(news.isPaused());
    EXPECT_FLOAT_EQ(news.position(), 10.0f);

    ASSERT_TRUE(QTest::qWaitFor([&] { return !news.isPaused(); }, kPatientWaitMs));
    EXPECT_LT(news.position(), 10.0f);
}

TEST(NewsTicker, PressDuringThePauseStillOpensTheClickUrl)
{
    LinkRecorder browser;
    NewsBanner news;
    news.resize(20, 16);
    news.show();
    news.setNews(QStringLiteral("<!--URL=https://c.example/-->"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return news.isPaused(); }, kPatientWaitMs));
    QTest::mousePress(&news, Qt::LeftButton, Qt::NoModifier, QPoint(0, 0));
    EXPECT_EQ(browser.opened, QStringList{"https://c.example/"});
}

struct NewsShapeCase
{
    const char *name;
    const char *html;
    const char *text;    // what the line reads; U+2028 stands for a line break
    const char *bold;    // the bold parts of it, one after the other
    const char *colored; // the parts in a colour of their own
    const char *link;    // the link of the text; empty for none
};

void PrintTo(const NewsShapeCase &c, std::ostream *os)
{
    *os << c.name;
}

class NewsShape : public ::testing::TestWithParam<NewsShapeCase>
{
};

// Whatever the markup, the line shows one paragraph of text in the default
// size: no tables, lists, frames, indents or margins, no font sizes. Text,
// links, bold and colour stay.
TEST_P(NewsShape, OneParagraphOfTextInTheDefaultSize)
{
    const NewsShapeCase &c = GetParam();
    NewsBanner news;
    news.setNews(QString::fromUtf8(c.html));
    const QTextDocument *document = news.document();

    EXPECT_EQ(document->toPlainText(), QString::fromUtf8(c.text));
    EXPECT_EQ(document->blockCount(), 1);
    EXPECT_TRUE(document->rootFrame()->childFrames().isEmpty());
    const QTextBlock block = document->firstBlock();
    EXPECT_EQ(block.textList(), nullptr);
    const QTextBlockFormat format = block.blockFormat();
    EXPECT_EQ(format.indent(), 0);
    EXPECT_EQ(format.textIndent(), 0);
    EXPECT_EQ(format.leftMargin() + format.rightMargin() + format.topMargin() + format.bottomMargin(), 0);

    QString bold, colored, link;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const QTextCharFormat format = fragment.charFormat();
        EXPECT_FALSE(format.hasProperty(QTextFormat::FontPointSize)) << fragment.text().toStdString();
        EXPECT_FALSE(format.hasProperty(QTextFormat::FontPixelSize)) << fragment.text().toStdString();
        EXPECT_FALSE(format.hasProperty(QTextFormat::FontSizeAdjustment)) << fragment.text().toStdString();
        if (format.fontWeight() > QFont::Normal)
            bold += fragment.text();
        if (format.hasProperty(QTextFormat::ForegroundBrush) && !format.isAnchor())
            colored += fragment.text();
        if (format.isAnchor())
            link = format.anchorHref();
    }
    EXPECT_EQ(bold, QString::fromUtf8(c.bold));
    EXPECT_EQ(colored, QString::fromUtf8(c.colored));
    EXPECT_EQ(link, QString::fromUtf8(c.link));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewsShape,
    ::testing::Values(
        // Guard row: ordinary news reads as before.
        NewsShapeCase{"OrdinaryNews",
                      "<!--URL=https://c.example/-->Version 7 is <b>out</b>: <font color=\"#c00000\">new</font> "
                      "<a href=\"https://vn.example/n?a=1&amp;b=2\">notes</a>",
                      "Version 7 is out: new notes", "out", "new", "https://vn.example/n?a=1&b=2"},
        NewsShapeCase{"WholePage",
                      "<html><head><title>T</title><style>b{font-size:90px}</style></head>"
                      "<body><p>Version <b>7</b></p></body></html>",
                      "Version 7", "7", "", ""},
        NewsShapeCase{"TableCellsBecomeWords", "<table><tr><td>Version</td><td>7</td></tr></table>", "Version 7",
                      "", "", ""},
        NewsShapeCase{"ListItemsBecomeWords", "<ul><li>Version<li>7</ul>", "Version 7", "", "", ""},
        NewsShapeCase{"ParagraphsBecomeWords", "<p>Version</p><blockquote>7</blockquote>", "Version 7", "", "", ""},
        NewsShapeCase{"HeadingInTheTextSize", "<h1>Version</h1> 7", "Version 7", "", "", ""},
        NewsShapeCase{"SizesDropped",
                      "<font size=7 color=red>Version</font> <span style=\"font-size:90px\">7</span>"
                      "<big> out</big>",
                      "Version 7 out", "", "Version", ""},
        NewsShapeCase{"PreformattedTextFlows", "<pre>Version\n\n   7</pre>", "Version 7", "", "", ""},
        // Guard row: a script is no text of the news.
        NewsShapeCase{"ScriptDropped", "<script>document.write(1)</script>Version 7", "Version 7", "", "", ""},
        // Guard row: the text's own line breaks stay (the line is cut to a few
        // lines of text below).
        NewsShapeCase{"LineBreaksKept", "Version<br>7", "Version\n7", "", "", ""},
        // What forms no tag is text ("< b" is no bold).
        NewsShapeCase{"NotMarkupIsText", "a < b & c > d &amp; e <3 <", "a < b & c > d & e <3 <", "", "", ""}),
    [](const ::testing::TestParamInfo<NewsShapeCase> &info) { return std::string(info.param.name); });

// What showing one news text came to.
struct NewsShown
{
    qint64 elapsedMs = 0;
    int height = 0;
};

// Shows the news on a line and paints one frame, in a child process: the
// old line took hours over some of these texts, and no call stops a layout
// that has begun. Nothing when it took more than boundMs.
std::optional<NewsShown> showInChild(const QString &html, int boundMs)
{
    return vntest::runInChild<NewsShown>(boundMs, [&] {
        QElapsedTimer shown;
        shown.start();
        NewsBanner news;
        news.resize(600, 16);
        news.setNews(html);
        QImage frame(600, 64, QImage::Format_ARGB32_Premultiplied);
        news.render(&frame);
        return NewsShown{shown.elapsed(), news.maximumHeight()};
    });
}

// Wide enough for a loaded machine, the sanitizers and an emulated 32-bit
// run (where the slowest row takes about half a second), far below what the
// old line took over nested tables (a minute at twenty levels, without
// sanitizers, and more than four times as long for every two more). The
// real figure comes from bench_news.
constexpr int kShowBoundMs = 5000;

class HostileNewsShown : public ::testing::TestWithParam<HostileNews>
{
};

TEST_P(HostileNewsShown, QuicklyAndWithinAFewLines)
{
    const HostileNews &row = GetParam();
    ASSERT_LE(row.html.toUtf8().size(), vntest::NewsReplyBytes);
    // Fonts are loaded here once, not in every child.
    NewsBanner ordinary;
    ordinary.setNews(QStringLiteral("Version 7 is <b>out</b>"));

    const std::optional<NewsShown> shown = showInChild(row.html, kShowBoundMs);
    ASSERT_TRUE(shown) << "not shown within " << kShowBoundMs << " ms";
    EXPECT_LT(shown->elapsedMs, kShowBoundMs);
    EXPECT_GE(shown->height, ordinary.maximumHeight());
    EXPECT_LE(shown->height, ordinary.maximumTextHeight());
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileNewsShown, ::testing::ValuesIn(vntest::hostileNews()),
                         [](const ::testing::TestParamInfo<HostileNews> &info) {
                             return std::string(info.param.name) + (info.param.guard ? "_Guard" : "");
                         });

// What the process did to the files of a folder and to its pipe while it
// was watched: every open of a name in the folder (inotify), whether a
// reader came to the pipe (a writer that does not wait gets in only then,
// and its close lets that reader go on), and the bytes read from anything.
class FileWatch
{
public:
    FileWatch(const QString &dir, const QString &pipe)
        : m_inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_pipe(QFile::encodeName(pipe))
    {
        ::inotify_add_watch(m_inotify, QFile::encodeName(dir).constData(), IN_OPEN | IN_ACCESS);
        m_readBefore = bytesRead();
        m_prober = std::thread([this] {
            while (!m_stop) {
                const int fd = ::open(m_pipe.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    m_pipeOpened = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~FileWatch()
    {
        stop();
        ::close(m_inotify);
    }

    // The names opened or read in the folder, in order.
    QStringList stop()
    {
        if (m_prober.joinable()) {
            m_stop = true;
            m_prober.join();
            m_readDuring = bytesRead() - m_readBefore;
        }
        QStringList names;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(m_inotify, buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                names << QFile::decodeName(event->len ? event->name : "");
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }
    bool isWatching() const { return m_inotify >= 0; }
    bool pipeOpened() const { return m_pipeOpened; }
    qint64 readDuring() const { return m_readDuring; }

private:
    // All bytes this process has had from read calls so far.
    static qint64 bytesRead()
    {
        QFile io(QStringLiteral("/proc/self/io"));
        if (!io.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray &line : io.readAll().split('\n'))
            if (line.startsWith("rchar:"))
                return line.mid(6).trimmed().toLongLong();
        return 0;
    }

    int m_inotify;
    QByteArray m_pipe;
    std::thread m_prober;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_pipeOpened{false};
    qint64 m_readBefore = 0;
    qint64 m_readDuring = 0;
};

// Changes the working directory for one test and goes back afterwards.
class WorkingDirectory
{
public:
    explicit WorkingDirectory(const QString &path) : m_old(QDir::currentPath()) { QDir::setCurrent(path); }
    ~WorkingDirectory() { QDir::setCurrent(m_old); }

private:
    QString m_old;
};

struct NewsResourceCase
{
    const char *name;
    // What the markup names; "@" stands for the fixture folder.
    const char *resource;
};

void PrintTo(const NewsResourceCase &c, std::ostream *os)
{
    *os << c.name;
}

class NewsResources : public ::testing::TestWithParam<NewsResourceCase>
{
};

// The news text comes from the network (and the command line): each place of
// the markup that names a resource names a hostile one, yet nothing is read
// or opened, setNews comes back (a pipe would block it, /dev/zero fill the
// memory), and the text's link and the click link still work.
TEST_P(NewsResources, NothingIsLoaded)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(dir.filePath(QStringLiteral("picture.png"))));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("pipe"))).constData(), 0600), 0);
    const WorkingDirectory inFixture(dir.path());

    const QString name = QString::fromUtf8(GetParam().resource).replace(QLatin1Char('@'), dir.path());
    const QString html =
        QStringLiteral("<html><head><link rel=\"stylesheet\" href=\"%1\"><style>@import url(%1);</style></head>"
                       "<body background=\"%1\"><a href=\"http://a.example/\">WWWWWWWW</a><img src=\"%1\">"
                       "<img src=\"%1\" width=\"20\" height=\"10\"><span style=\"background-image:url(%1)\">s</span>"
                       "<table background=\"%1\"><tr><td background=\"%1\">t</td></tr></table>"
                       "<!--URL=https://c.example/--></body></html>")
            .arg(name);

    LinkRecorder browser;
    NewsBanner news;
    news.resize(10, 16);
    news.setNews(QStringLiteral("fonts loaded before the watch"));

    FileWatch watch(dir.path(), dir.filePath(QStringLiteral("pipe")));
    ASSERT_TRUE(watch.isWatching());
    news.setNews(html);
    news.show();
    QTest::qWait(50); // a few frames painted
    EXPECT_EQ(news.clickUrl(), QStringLiteral("https://c.example/"));
    QTest::mousePress(&news, Qt::LeftButton, Qt::NoModifier, QPoint(int(news.position()) + 3, 4));
    QTest::mousePress(&news, Qt::LeftButton, Qt::NoModifier, QPoint(2000, 4));
    EXPECT_EQ(browser.opened, (QStringList{"http://a.example/", "https://c.example/"}));

    EXPECT_EQ(watch.stop().join(QLatin1Char(' ')).toStdString(), "");
    EXPECT_FALSE(watch.pipeOpened());
    EXPECT_LT(watch.readDuring(), 1 << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewsResources,
    ::testing::Values(NewsResourceCase{"DevZero", "/dev/zero"}, NewsResourceCase{"Fifo", "@/pipe"},
                      NewsResourceCase{"FileUrlOfAReadableFile", "file://@/picture.png"},
                      NewsResourceCase{"AbsolutePathOfAReadableFile", "@/picture.png"},
                      NewsResourceCase{"RelativeName", "picture.png"},
                      NewsResourceCase{"RelativeFifo", "pipe"}),
    [](const ::testing::TestParamInfo<NewsResourceCase> &info) { return std::string(info.param.name); });

struct LabelPressCase
{
    const char *name;
    const char *url;
    Qt::MouseButton button;
    QStringList opened;
};

void PrintTo(const LabelPressCase &c, std::ostream *os)
{
    *os << c.name;
}

class LabelPress : public ::testing::TestWithParam<LabelPressCase>
{
};

TEST_P(LabelPress, OpensOnlyWebLinksWithAnyButton)
{
    LinkRecorder browser;
    UrlClickLabel label;
    label.resize(48, 48);
    label.setUrl(QString::fromUtf8(GetParam().url));
    QTest::mousePress(&label, GetParam().button, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(browser.opened, GetParam().opened);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LabelPress,
    ::testing::Values(LabelPressCase{"Left", "http://a.example/", Qt::LeftButton, {"http://a.example/"}},
                      LabelPressCase{"Right", "https://a.example/x", Qt::RightButton, {"https://a.example/x"}},
                      LabelPressCase{"Middle", "http://a.example/", Qt::MiddleButton, {"http://a.example/"}},
                      LabelPressCase{"UpperCaseScheme", "HTTPS://a.example/", Qt::LeftButton, {"https://a.example/"}},
                      LabelPressCase{"NoLink", "", Qt::LeftButton, {}},
                      LabelPressCase{"FileLink", "file:///etc/passwd", Qt::LeftButton, {}},
                      LabelPressCase{"FtpLink", "ftp://a.example/f", Qt::LeftButton, {}},
                      LabelPressCase{"MailLink", "mailto:a@a.example", Qt::LeftButton, {}},
                      LabelPressCase{"DataLink", "data:text/html,<b>x</b>", Qt::LeftButton, {}}),
    [](const ::testing::TestParamInfo<LabelPressCase> &info) { return std::string(info.param.name); });

} // namespace

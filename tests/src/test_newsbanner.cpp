#include "newsbanner.h"
#include "urlclicklabel.h"

#include "linkrecorder.h"

#include <QTest>

#include <gtest/gtest.h>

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

// News texts in the shapes that make rich-text layout slow or large, each
// at most NewsReplyBytes long, as the update server's news reply can be.
// Shared by the news line's tests and its benchmark.
#pragma once

#include <QString>

#include <ostream>
#include <vector>

namespace vntest {

// The most the news reply carries.
constexpr int NewsReplyBytes = 4095;

struct HostileNews
{
    const char *name;
    QString html;
    // Laid out fast and within a line on the old news line too: kept so that
    // it stays so.
    bool guard = false;
};

inline void PrintTo(const HostileNews &news, std::ostream *os)
{
    *os << news.name;
}

// head, then as many copies of unit as fit, then tail; ASCII only, so that
// characters are bytes.
inline QString fillNews(const char *head, const char *unit, const char *tail)
{
    QString html = QString::fromLatin1(head);
    const int unitSize = int(qstrlen(unit));
    const int room = NewsReplyBytes - html.size() - int(qstrlen(tail));
    for (int used = 0; used + unitSize <= room; used += unitSize)
        html += QLatin1String(unit);
    return html + QLatin1String(tail);
}

// Opens count copies of open, puts "x" inside and closes them all again.
inline QString nestNews(const char *open, const char *close)
{
    const int pairSize = int(qstrlen(open) + qstrlen(close));
    const int count = (NewsReplyBytes - 1) / pairSize;
    return QString::fromLatin1(open).repeated(count) + QLatin1Char('x') + QString::fromLatin1(close).repeated(count);
}

inline std::vector<HostileNews> hostileNews()
{
    const QString huge = QStringLiteral("800000");
    return {
        {"NestedTablesTwentyDeep", QStringLiteral("<table><tr><td>").repeated(20) + QLatin1Char('x')},
        {"NestedTablesUnclosed", fillNews("", "<table><tr><td>", "x")},
        {"NestedTablesClosed", nestNews("<table><tr><td>", "</td></tr></table>")},
        {"NestedLists", fillNews("", "<ul><li>x<ol><li>x", "")},
        {"NestedDivs", fillNews("", "<div>x", "")},
        {"NestedBlockquotes", fillNews("", "<blockquote>x", "")},
        {"NestedMixedBlocks", fillNews("", "<table><tr><td><ul><li><blockquote><div><p>", "x")},
        {"TablesSideBySide", fillNews("", "<table><tr><td>x</td></tr></table>", "")},
        {"CellPadding", QStringLiteral("<table cellpadding=800000><tr><td>x</td></tr></table>")},
        {"CellSpacingAndBorder",
         QStringLiteral("<table cellspacing=%1 border=%1 cellpadding=%1><tr><td>x</td></tr></table>").arg(huge)},
        {"WidthAndHeightAttributes",
         QStringLiteral("<table width=%1 height=%1><tr><td width=%1 height=%1>x</td></tr></table>"
                        "<hr width=%1><img width=%1 height=%1>")
             .arg(huge)},
        {"BoxStyles",
         QStringLiteral("<div style=\"height:%1px;width:%1px;padding:%1px;margin:%1px;text-indent:%1px;"
                        "line-height:%1px\">x</div>")
             .arg(huge)},
        {"HugeFontSizes",
         QStringLiteral("<span style=\"font-size:%1px\">x</span><font size=7>x</font><h1>x</h1>"
                        "<p style=\"font-size:%1pt\">x</p>")
             .arg(huge)},
        {"NestedFontGrowth", fillNews("", "<big><font size=+7>", "x"), true},
        {"StyleSheet",
         QStringLiteral("<style>p{font-size:%1px;padding:%1px;margin:%1px;line-height:%1px}</style><p>x</p>").arg(huge)},
        {"ManyLineBreaks", fillNews("", "x<br>", "")},
        {"ManyParagraphs", fillNews("", "<p>x</p>", "")},
        {"PreformattedNewlines", fillNews("<pre>", "x\n", "</pre>")},
        {"NestedInlineElements", fillNews("", "<b><i><u><font color=red><a href=\"http://a.example/\">", "x"), true},
        {"LongWord", QString(NewsReplyBytes, QLatin1Char('W')), true},
    };
}

} // namespace vntest

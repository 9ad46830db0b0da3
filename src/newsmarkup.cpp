#include "newsmarkup.h"

#include <QVector>

#include <algorithm>

namespace NewsMarkup {
namespace {

// Open inline elements kept at one time; deeper ones are dropped.
constexpr int MaxOpenElements = 8;

// A read position in the text; every look past the end sees a null
// character, and no move goes past the end.
class Reader
{
public:
    explicit Reader(const QString &text) : m_text(text) {}

    bool atEnd() const { return m_pos >= m_text.size(); }
    int pos() const { return m_pos; }
    QChar peek(int ahead = 0) const
    {
        const int at = m_pos + ahead;
        return at >= 0 && at < m_text.size() ? m_text.at(at) : QChar();
    }
    bool startsWith(QLatin1String text) const { return m_text.midRef(m_pos).startsWith(text); }
    void skip(int count = 1) { m_pos = std::min(int(m_text.size()), m_pos + std::max(count, 0)); }
    void skipWhitespace()
    {
        while (!atEnd() && peek().isSpace())
            skip();
    }
    // Moves just past the next needle; to the end, and false, when there
    // is none.
    bool skipPast(QLatin1String needle)
    {
        const int at = m_text.indexOf(needle, m_pos);
        m_pos = at < 0 ? m_text.size() : at + needle.size();
        return at >= 0;
    }
    // Moves to the next needle, compared without regard to case; to the end
    // when there is none.
    void skipTo(const QString &needle)
    {
        const int at = m_text.indexOf(needle, m_pos, Qt::CaseInsensitive);
        m_pos = at < 0 ? m_text.size() : at;
    }
    QString take(int from) const { return m_text.mid(from, m_pos - from); }
    const QString &text() const { return m_text; }

private:
    const QString &m_text;
    int m_pos = 0;
};

bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

bool isAsciiHexDigit(QChar c)
{
    return isAsciiDigit(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
           || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// Length of the character reference ("&amp;", "&#38;", "&#x26;") at a
// position of the text, 0 when none starts there. Qt's parser decodes the
// same references; a lone "&" is written out as "&amp;".
int referenceLength(const QString &text, int at)
{
    auto charAt = [&](int i) { return i < text.size() ? text.at(i) : QChar(); };
    if (charAt(at) != QLatin1Char('&'))
        return 0;
    int i = at + 1;
    int digits = 0;
    if (charAt(i) == QLatin1Char('#')) {
        ++i;
        const bool hex = charAt(i) == QLatin1Char('x') || charAt(i) == QLatin1Char('X');
        if (hex)
            ++i;
        for (; digits < 8 && (hex ? isAsciiHexDigit(charAt(i)) : isAsciiDigit(charAt(i))); ++i)
            ++digits;
    } else if (isAsciiLetter(charAt(i))) {
        for (; digits < 32 && (isAsciiLetter(charAt(i)) || isAsciiDigit(charAt(i))); ++i)
            ++digits;
    }
    return digits > 0 && charAt(i) == QLatin1Char(';') ? i + 1 - at : 0;
}

// Appends the character of the text at a position so that it reads back
// as the same: a character reference as it was written, anything that could
// start or end markup escaped. Returns the number of characters taken.
int appendEscaped(QString &out, const QString &text, int at)
{
    const QChar c = text.at(at);
    if (c == QLatin1Char('&')) {
        const int length = referenceLength(text, at);
        if (length > 0) {
            out += text.midRef(at, length);
            return length;
        }
        out += QLatin1String("&amp;");
    } else if (c == QLatin1Char('<')) {
        out += QLatin1String("&lt;");
    } else if (c == QLatin1Char('>')) {
        out += QLatin1String("&gt;");
    } else if (c == QLatin1Char('"')) {
        out += QLatin1String("&quot;");
    } else {
        out += c;
    }
    return 1;
}

void appendEscaped(QString &out, const QString &text)
{
    for (int i = 0; i < text.size();)
        i += appendEscaped(out, text, i);
}

// "#rgb", "#rrggbb" or a colour name: nothing that Qt would read as more
// than a colour.
bool isPlainColour(const QString &value)
{
    if (value.startsWith(QLatin1Char('#'))) {
        if (value.size() != 4 && value.size() != 7)
            return false;
        return std::all_of(value.begin() + 1, value.end(), isAsciiHexDigit);
    }
    return !value.isEmpty() && value.size() <= 20 && std::all_of(value.begin(), value.end(), isAsciiLetter);
}

struct Tag
{
    QString name; // lower case
    bool closing = false;
    QString href;
    QString color;
};

// Reads the tag whose "<" is at the reader's position, keeping of its
// attributes only those we pass on. False when the text ends inside it.
bool readTag(Reader &in, Tag *tag)
{
    in.skip(); // "<"
    if (in.peek() == QLatin1Char('/')) {
        tag->closing = true;
        in.skip();
    }
    while (isAsciiLetter(in.peek()) || isAsciiDigit(in.peek())) {
        tag->name += in.peek().toLower();
        in.skip();
    }
    bool haveHref = false;
    bool haveColor = false;
    for (;;) {
        while (!in.atEnd() && (in.peek().isSpace() || in.peek() == QLatin1Char('/')))
            in.skip();
        if (in.atEnd())
            return false;
        if (in.peek() == QLatin1Char('>')) {
            in.skip();
            return true;
        }
        QString name;
        while (!in.atEnd() && !in.peek().isSpace() && in.peek() != QLatin1Char('>') && in.peek() != QLatin1Char('/')
               && !(in.peek() == QLatin1Char('=') && !name.isEmpty())) {
            name += in.peek().toLower();
            in.skip();
        }
        in.skipWhitespace();
        QString value;
        if (in.peek() == QLatin1Char('=')) {
            in.skip();
            in.skipWhitespace();
            const QChar quote = in.peek();
            if (quote == QLatin1Char('"') || quote == QLatin1Char('\'')) {
                in.skip();
                const int start = in.pos();
                if (!in.skipPast(QLatin1String(quote == QLatin1Char('"') ? "\"" : "'")))
                    return false;
                value = in.text().mid(start, in.pos() - 1 - start);
            } else {
                const int start = in.pos();
                while (!in.atEnd() && !in.peek().isSpace() && in.peek() != QLatin1Char('>'))
                    in.skip();
                value = in.take(start);
            }
        }
        if (name == QLatin1String("href") && !haveHref) {
            tag->href = value;
            haveHref = true;
        } else if (name == QLatin1String("color") && !haveColor) {
            tag->color = value.trimmed();
            haveColor = true;
        }
    }
}

// Elements whose contents are no text of the news.
bool isRawTextElement(const QString &name)
{
    return name == QLatin1String("script") || name == QLatin1String("style") || name == QLatin1String("title");
}

// Elements that separate words on a page; dropped, they leave a space.
bool isBlockElement(const QString &name)
{
    static const char *const blocks[] = {"address", "blockquote", "body", "caption", "center", "dd", "div",
                                         "dl", "dt", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "html",
                                         "li", "ol", "p", "pre", "table", "tbody", "td", "tfoot", "th",
                                         "thead", "tr", "ul"};
    return std::any_of(std::begin(blocks), std::end(blocks),
                       [&](const char *block) { return name == QLatin1String(block); });
}

// The name an element we keep is written with; empty for the others.
QString keptName(const QString &name)
{
    if (name == QLatin1String("b") || name == QLatin1String("strong"))
        return QStringLiteral("b");
    if (name == QLatin1String("i") || name == QLatin1String("em"))
        return QStringLiteral("i");
    if (name == QLatin1String("u") || name == QLatin1String("a") || name == QLatin1String("font"))
        return name;
    return QString();
}

// The elements written and not yet closed, innermost last.
class OpenElements
{
public:
    explicit OpenElements(QString &out) : m_out(out) {}

    bool contains(const QString &name) const { return m_names.contains(name); }
    bool isFull() const { return m_names.size() >= MaxOpenElements; }
    void open(const QString &name, const QString &startTag)
    {
        m_out += startTag;
        m_names.append(name);
    }
    // Closes the innermost open element of that name and those inside it.
    void close(const QString &name)
    {
        const int at = m_names.lastIndexOf(name);
        if (at < 0)
            return;
        while (m_names.size() > at)
            m_out += QLatin1String("</") + m_names.takeLast() + QLatin1Char('>');
    }
    void closeAll()
    {
        while (!m_names.isEmpty())
            m_out += QLatin1String("</") + m_names.takeLast() + QLatin1Char('>');
    }

private:
    QString &m_out;
    QVector<QString> m_names;
};

// spaceDue: a dropped block ended a word; the next text, if any, begins a
// new one.
void appendTag(const Tag &tag, QString &out, OpenElements &open, bool *spaceDue)
{
    if (tag.name == QLatin1String("br")) {
        out += QLatin1String("<br>");
        *spaceDue = false;
        return;
    }
    const QString name = keptName(tag.name);
    if (name.isEmpty()) {
        if (isBlockElement(tag.name))
            *spaceDue = true;
        return;
    }
    if (tag.closing) {
        open.close(name);
        return;
    }
    // Links do not nest: a new one ends the one before, as on a page.
    if (name == QLatin1String("a"))
        open.close(name);
    if (open.isFull())
        return;
    QString startTag;
    if (name == QLatin1String("a")) {
        if (tag.href.isEmpty())
            return;
        startTag = QLatin1String("<a href=\"");
        appendEscaped(startTag, tag.href);
        startTag += QLatin1String("\">");
    } else if (name == QLatin1String("font")) {
        if (!isPlainColour(tag.color))
            return;
        startTag = QLatin1String("<font color=\"") + tag.color + QLatin1String("\">");
    } else {
        startTag = QLatin1Char('<') + name + QLatin1Char('>');
    }
    open.open(name, startTag);
}

} // namespace

QString toInlineHtml(const QString &html)
{
    QString out;
    out.reserve(html.size() + 16);
    OpenElements open(out);
    Reader in(html);
    bool spaceDue = false;
    while (!in.atEnd()) {
        if (in.peek() == QLatin1Char('<')) {
            const QChar next = in.peek(1);
            if (in.startsWith(QLatin1String("<!--"))) {
                in.skip(4);
                in.skipPast(QLatin1String("-->"));
                continue;
            }
            if (next == QLatin1Char('!') || next == QLatin1Char('?')) {
                in.skipPast(QLatin1String(">"));
                continue;
            }
            if (isAsciiLetter(next) || (next == QLatin1Char('/') && isAsciiLetter(in.peek(2)))) {
                Tag tag;
                if (!readTag(in, &tag))
                    break; // the text ends inside a tag: the rest is dropped, as a browser does
                if (!tag.closing && isRawTextElement(tag.name))
                    in.skipTo(QLatin1String("</") + tag.name);
                else
                    appendTag(tag, out, open, &spaceDue);
                continue;
            }
        }
        if (spaceDue && !out.isEmpty())
            out += QLatin1Char(' ');
        spaceDue = false;
        in.skip(appendEscaped(out, html, in.pos()));
    }
    open.closeAll();
    return out;
}

} // namespace NewsMarkup

#include "descriptiontext.h"

#include <QFile>
#include <QStringList>
#include <QTextCodec>
#include <QVariant>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// What the ini reader skips before a line: a form feed or a vertical tab
// belongs to the line.
bool isLineSpace(char c)
{
    return isBlank(c) || c == '\n' || c == '\r';
}

// One line of the file as the ini reader takes it: from its first non-blank
// character to its end, where a quoted part or a backslash may carry it over
// a line break, and an unquoted ";" ends it early. equalsPos is the first
// unquoted "=" (-1 for none). False at the end of the data.
bool readIniLine(const QByteArray &data, int *pos, int *lineStart, int *lineEnd, int *equalsPos)
{
    const int size = data.size();
    bool inQuotes = false;
    *equalsPos = -1;
    int start = *pos;
    while (start < size && isLineSpace(data.at(start)))
        ++start;
    int i = start;
    while (i < size) {
        const char c = data.at(i++);
        if (c == '=') {
            if (!inQuotes && *equalsPos == -1)
                *equalsPos = i - 1;
        } else if (c == '\n' || c == '\r') {
            if (i == start + 1) {
                ++start;
            } else if (!inQuotes) {
                --i;
                break;
            }
        } else if (c == '\\') {
            if (i < size) {
                const char escaped = data.at(i++);
                if (i < size) {
                    const char next = data.at(i);
                    if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n'))
                        ++i;
                }
            }
        } else if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == ';') {
            if (i == start + 1) {
                // A comment line.
                while (i < size && data.at(i) != '\n' && data.at(i) != '\r')
                    ++i;
                while (i < size && isLineSpace(data.at(i)))
                    ++i;
                start = i;
            } else if (!inQuotes) {
                --i;
                break;
            }
        }
    }
    *pos = i;
    *lineStart = start;
    *lineEnd = i;
    return i > start;
}

// A key or group name as the ini reader decodes it: "\\" stands for "/",
// "%XX" and "%UXXXX" for the character with that hexadecimal code, and any
// other byte for itself.
QString unescapedKey(const QByteArray &raw)
{
    QString result;
    int i = 0;
    while (i < raw.size()) {
        const char c = raw.at(i);
        if (c == '\\') {
            result += QLatin1Char('/');
            ++i;
            continue;
        }
        if (c != '%' || i == raw.size() - 1) {
            result += QLatin1Char(c);
            ++i;
            continue;
        }
        const bool wide = raw.at(i + 1) == 'U';
        const int first = wide ? i + 2 : i + 1;
        const int digits = wide ? 4 : 2;
        bool ok = false;
        const ushort code = first + digits > raw.size() ? 0 : raw.mid(first, digits).toUShort(&ok, 16);
        if (!ok) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        result += QChar(code);
        i = first + digits;
    }
    return result;
}

QByteArray withoutOuterBlanks(const QByteArray &text)
{
    int from = 0;
    int to = text.size();
    while (from < to && isBlank(text.at(from)))
        ++from;
    while (to > from && isBlank(text.at(to - 1)))
        --to;
    return text.mid(from, to - from);
}

// Whether element, one of the pieces of a list that the ini reader returned,
// is what it makes of piece, the text between two commas. A piece that
// starts with "@" may name a value of another type ("@ByteArray(xy)",
// "@Invalid()", ...), whose text the file alone then holds; "@@" stands for
// "@".
bool readsAs(const QVariant &element, const QString &piece)
{
    if (element.type() != QVariant::String)
        return piece.startsWith(QLatin1Char('@')) && !piece.startsWith(QLatin1String("@@"))
            && piece.endsWith(QLatin1Char(')'));
    const QString text = element.toString();
    if (piece.startsWith(QLatin1String("@@")))
        return text == piece.mid(1);
    if (piece.startsWith(QLatin1String("@String(")) && piece.endsWith(QLatin1Char(')')))
        return text == piece.mid(8, piece.size() - 9);
    return text == piece;
}

} // namespace

DescriptionText::DescriptionText(const QByteArray &data)
{
    int pos = 0;
    // The ini reader takes a UTF-8 byte-order mark at the very start as the
    // sign that values are UTF-8; keys and group names stay Latin-1.
    if (data.startsWith("\xEF\xBB\xBF")) {
        pos = 3;
        m_valueCodec = QTextCodec::codecForName("UTF-8");
    }
    // The ini reader first finds the headings, past the mark, and then reads
    // the lines between each heading and the next on their own. Those before
    // the first heading it reads from the first byte, so that the mark
    // belongs to the first key there.
    QString group;
    int linesStart = 0;
    int start = 0;
    int end = 0;
    int equals = -1;
    while (readIniLine(data, &pos, &start, &end, &equals)) {
        if (data.at(start) != '[')
            continue;
        readLines(data.mid(linesStart, start - linesStart), group);
        int close = data.indexOf(']', start);
        if (close < 0 || close >= end)
            close = end;
        const QByteArray name = data.mid(start + 1, close - start - 1).trimmed();
        if (name.compare("general", Qt::CaseInsensitive) == 0)
            group.clear();
        else if (name.compare("%general", Qt::CaseInsensitive) == 0)
            group = QString::fromLatin1(name.mid(1)) + QLatin1Char('/');
        else
            group = unescapedKey(name) + QLatin1Char('/');
        linesStart = pos;
    }
    readLines(data.mid(linesStart), group);
}

void DescriptionText::readLines(const QByteArray &lines, const QString &group)
{
    int pos = 0;
    int start = 0;
    int end = 0;
    int equals = -1;
    while (readIniLine(lines, &pos, &start, &end, &equals)) {
        if (equals < 0)
            continue;
        const QString fullKey = group + unescapedKey(withoutOuterBlanks(lines.mid(start, equals - start)));
        // The ini reader reads the groups in the order of their names, the
        // lines under all headings of one group in file order, and keeps a
        // key's last line. Two groups give the same full key only when one
        // holds the other ("[a]" with "b\c=" and "[a\b]" with "c="): the
        // deeper one sorts later and wins wherever it stands.
        const auto kept = m_lines.constFind(fullKey);
        if (kept != m_lines.constEnd() && group < kept->group)
            continue;
        m_lines.insert(fullKey, Line{group, withoutOuterBlanks(lines.mid(equals + 1, end - equals - 1))});
    }
}

DescriptionText DescriptionText::fromFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return DescriptionText(QByteArray());
    return DescriptionText(file.readAll());
}

QString DescriptionText::decoded(const QByteArray &piece) const
{
    // Piece by piece, as the ini reader decodes: what it makes of a broken
    // sequence or of a byte-order mark depends on where the piece starts.
    return m_valueCodec ? m_valueCodec->toUnicode(piece) : QString::fromLatin1(piece);
}

QString DescriptionText::listText(const QString &fullKey, const QVariant &list) const
{
    if (list.type() != QVariant::StringList && list.type() != QVariant::List)
        return QString();
    const auto line = m_lines.constFind(fullKey);
    // Quotes and escapes are the ini reader's to undo; the text of a value
    // with them is not its value.
    if (line == m_lines.constEnd() || line->value.contains('"') || line->value.contains('\\'))
        return QString();
    // A list of strings converts to one of variants.
    const QVariantList elements = list.toList();
    const QList<QByteArray> pieces = line->value.split(',');
    if (pieces.size() != elements.size())
        return QString();
    // Each piece has to be what the reader made of it: blanks it dropped
    // beside a comma, or another line than the one it kept, give no text.
    QStringList texts;
    texts.reserve(pieces.size());
    for (int i = 0; i < pieces.size(); ++i) {
        texts << decoded(pieces.at(i));
        if (!readsAs(elements.at(i), texts.last()))
            return QString();
    }
    return texts.join(QLatin1Char(','));
}

#include "descriptiontext.h"

#include <QFile>
#include <QStringList>
#include <QVariant>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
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
    while (start < size && (isBlank(data.at(start)) || data.at(start) == '\n' || data.at(start) == '\r'
                            || data.at(start) == '\f' || data.at(start) == '\v'))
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
                while (i < size && (isBlank(data.at(i)) || data.at(i) == '\n' || data.at(i) == '\r'))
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

} // namespace

DescriptionText::DescriptionText(const QByteArray &data)
{
    // Under the full key ("group/key") that the ini reader gives it; for a
    // key on several lines, the last one, which is the one the reader keeps.
    QString group;
    int pos = 0;
    int start = 0;
    int end = 0;
    int equals = -1;
    while (readIniLine(data, &pos, &start, &end, &equals)) {
        if (data.at(start) == '[') {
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
            continue;
        }
        if (equals < 0)
            continue;
        const QByteArray key = withoutOuterBlanks(data.mid(start, equals - start));
        m_values.insert(group + unescapedKey(key), withoutOuterBlanks(data.mid(equals + 1, end - equals - 1)));
    }
}

DescriptionText DescriptionText::fromFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return DescriptionText(QByteArray());
    return DescriptionText(file.readAll());
}

QString DescriptionText::listText(const QString &fullKey, const QVariant &list) const
{
    if (list.type() != QVariant::StringList)
        return QString();
    // Only a line whose own text the pieces give back, joined by ",", is
    // taken.
    const QString joined = list.toStringList().join(QLatin1Char(','));
    const auto raw = m_values.constFind(fullKey);
    if (raw == m_values.constEnd() || raw->contains('"') || raw->contains('\\') || QString::fromLatin1(*raw) != joined)
        return QString();
    return joined;
}

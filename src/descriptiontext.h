#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

class QTextCodec;
class QVariant;

// The product description's values as its lines hold them. Qt's ini reader
// returns a value with unquoted commas as a list and drops the blanks beside
// each comma, so "dir/a, b.txt" cannot be rebuilt from what it returns; this
// reads the same lines from the file's bytes to recover such a value.
class DescriptionText
{
public:
    explicit DescriptionText(const QByteArray &data);
    // An unreadable file holds no values.
    static DescriptionText fromFile(const QString &path);

    // The text of the value under fullKey ("group/key"), when list, what the
    // ini reader returned for that key (strings, or variants when a piece
    // starts with "@"), is this text cut at its commas; a null string for any
    // other value and for a key that no line gives.
    QString listText(const QString &fullKey, const QVariant &list) const;

private:
    // The line that the ini reader keeps for a full key.
    struct Line
    {
        QString group; // "" or the group's name and "/", as the reader sorts them
        QByteArray value; // between the blanks around it
    };

    // Takes the lines under one heading (or before the first).
    void readLines(const QByteArray &lines, const QString &group);
    QString decoded(const QByteArray &piece) const;

    QHash<QString, Line> m_lines;
    // UTF-8 after a byte-order mark; none (Latin-1) otherwise.
    QTextCodec *m_valueCodec = nullptr;
};

#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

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
    // ini reader returned for that key, is this text cut at its commas; a
    // null string for any other value and for a key that no line gives.
    QString listText(const QString &fullKey, const QVariant &list) const;

private:
    QHash<QString, QByteArray> m_values;
};

#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <string>

namespace vntest {

// What one path of a tree is: its kind, its mode bits and, for a file, the
// SHA-512 of its content, for a link its target.
struct TreeEntry
{
    char kind = '?'; // 'f' file, 'd' directory, 'l' link, '?' other
    unsigned mode = 0;
    QByteArray sha512;
    QString linkTarget;

    bool operator==(const TreeEntry &other) const
    {
        return kind == other.kind && mode == other.mode && sha512 == other.sha512 && linkTarget == other.linkTarget;
    }
    bool operator!=(const TreeEntry &other) const { return !(*this == other); }
};

// Every path below a directory (relative, links not followed), the
// directory itself as ".".
using TreeSnapshot = QMap<QString, TreeEntry>;

TreeSnapshot snapshotTree(const QString &dir);

// One line per path that was added, removed or changed; empty when the two
// snapshots are equal.
std::string treeDifferences(const TreeSnapshot &before, const TreeSnapshot &after);

} // namespace vntest

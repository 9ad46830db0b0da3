#pragma once

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>

// Every path below a directory (links not followed) with what it is: a
// directory, a link and its target, or a file and the SHA-512 of its bytes.
// Two equal snapshots mean an unchanged tree.
inline QMap<QString, QString> treeSnapshot(const QString &root)
{
    QMap<QString, QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QString what;
        if (info.isSymLink()) {
            what = "link " + info.symLinkTarget();
        } else if (info.isDir()) {
            what = "dir";
        } else {
            QFile f(path);
            what = f.open(QIODevice::ReadOnly)
                       ? "file " + QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha512).toHex()
                       : QStringLiteral("unreadable");
        }
        entries.insert(base.relativeFilePath(path), what);
    }
    return entries;
}

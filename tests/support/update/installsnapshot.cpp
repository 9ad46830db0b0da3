/*
 * Records every path under a directory by lstat and compares two such records. snapshotTree keys
 * entries by relative path in a QMap, and treeDifferences walks both sorted maps, printing each
 * differing entry through describe. A snapshot taken before and after an operation shows what it
 * touched.
 */
#include "installsnapshot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace vntest {

namespace {

TreeEntry entryOf(const QString &path)
{
    TreeEntry entry;
    struct stat st;
    // A path that lstat cannot read keeps kind '?' and mode 0, so one that vanishes during the
    // walk shows as changed rather than being skipped.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return entry;
    entry.mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
        entry.kind = 'l';
        entry.linkTarget = QFileInfo(path).symLinkTarget();
    } else if (S_ISDIR(st.st_mode)) {
        entry.kind = 'd';
    } else if (S_ISREG(st.st_mode)) {
        entry.kind = 'f';
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha512);
        if (file.open(QIODevice::ReadOnly) && hash.addData(&file))
            entry.sha512 = hash.result().toHex();
        else
            entry.sha512 = "unreadable";
    }
    return entry;
}

std::string describe(const TreeEntry &entry)
{
    // Only the first 16 hex digits of the hash are shown, and the mode prints in octal, so 0644
    // appears as "644".
    return std::string(1, entry.kind) + " mode " + QString::number(entry.mode, 8).toStdString() + " "
           + entry.sha512.left(16).toStdString() + entry.linkTarget.toStdString();
}

} // namespace

TreeSnapshot snapshotTree(const QString &dir)
{
    TreeSnapshot snapshot;
    const QDir root(dir);
    snapshot.insert(QStringLiteral("."), entryOf(dir));
    // Hidden and System bring dotfiles and special files into the walk; without FollowSymlinks,
    // linked directories are not entered.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        snapshot.insert(root.relativeFilePath(path), entryOf(path));
    }
    return snapshot;
}

std::string treeDifferences(const TreeSnapshot &before, const TreeSnapshot &after)
{
    std::string out;
    for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
        const auto other = after.constFind(it.key());
        if (other == after.constEnd())
            out += "removed " + it.key().toStdString() + "\n";
        else if (*other != it.value())
            out += "changed " + it.key().toStdString() + ": " + describe(it.value()) + " -> " + describe(*other)
                   + "\n";
    }
    // Added paths come after all removed and changed ones, each group in key order.
    for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
        if (!before.contains(it.key()))
            out += "added " + it.key().toStdString() + ": " + describe(it.value()) + "\n";
    }
    return out;
}

} // namespace vntest

/*
 * Checks that a relative name, once joined to a base directory, stays below that directory after
 * every symbolic link on its way is followed. resolvePathInside first refuses names by their text
 * alone, then runs resolveLinks on both the base and the joined path and compares the results by
 * prefix. resolveLinks walks the path one component at a time with lstat and readlink, putting
 * each link's target in front of the components still to come. nativePath stands before every
 * system call here and refuses any path holding a NUL.
 */
#include "pathresolver.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Links followed in one resolution before it gives up, as the kernel does.
const int kMaxLinks = 40;

// Only error is set, so ok stays false and path stays empty.
ResolvedPath refused(const QString &name, const QString &reason)
{
    ResolvedPath result;
    result.error = QStringLiteral("Refused path '%1': %2").arg(name, reason);
    return result;
}

bool readLink(const QString &path, QString *target)
{
    QByteArray native;
    if (!nativePath(path, &native))
        return false;
    // When n equals the buffer size the target may have been cut short, so that case fails as
    // well. readlink writes no terminating NUL, so the buffer is cut to n bytes.
    QByteArray buffer(PATH_MAX, Qt::Uninitialized);
    const ssize_t n = ::readlink(native.constData(), buffer.data(), static_cast<size_t>(buffer.size()));
    if (n < 0 || n >= buffer.size())
        return false;
    buffer.truncate(static_cast<int>(n));
    *target = QFile::decodeName(buffer);
    return true;
}

// The absolute path with every link on the way followed, like realpath, but
// a part that does not exist is taken as it stands (a dangling link still
// counts where it points). False for a link loop or an unreadable link.
bool resolveLinks(const QString &path, QString *resolved)
{
    // A relative path is made absolute against the process's working directory. Empty parts are
    // skipped, so "/" gives an empty list and resolves to "/".
    QStringList pending = QDir::cleanPath(QDir::current().absoluteFilePath(path)).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current; // "" stands for the root
    int links = 0;
    bool missing = false;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // A ".." here can only come from a link target. It drops the last component: "/a/b"
            // becomes "/a", and "/a" becomes "" (the root). At the root lastIndexOf gives -1,
            // which qMax turns into 0, so the path stays at the root.
            current.truncate(qMax(0, current.lastIndexOf(QLatin1Char('/'))));
            continue;
        }
        const QString next = current + QLatin1Char('/') + part;
        // Once a component is missing, the rest are appended without any lstat.
        if (missing) {
            current = next;
            continue;
        }
        QByteArray native;
        if (!nativePath(next, &native))
            return false;
        struct stat st;
        if (::lstat(native.constData(), &st) != 0) {
            // Only "no such entry" and "not a directory" count as missing; any other error, such
            // as a denied search, fails the whole resolution.
            if (errno != ENOENT && errno != ENOTDIR)
                return false;
            // Nothing below a missing entry can be a link.
            missing = true;
            current = next;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            current = next;
            continue;
        }
        QString target;
        // The count covers the whole resolution, not one component, so a loop such as a -> b -> a
        // fails at the forty-first link.
        if (++links > kMaxLinks || !readLink(next, &target))
            return false;
        // current does not yet include the link's own name, so a relative target resolves from the
        // link's directory. Example: current "/x", link "l" -> "../y", pending ["z"] gives pending
        // ["..","y","z"], which resolves to "/y/z".
        QStringList parts = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (target.startsWith(QLatin1Char('/')))
            current.clear();
        pending = parts + pending;
    }
    *resolved = current.isEmpty() ? QStringLiteral("/") : current;
    return true;
}

} // namespace

ResolvedPath resolvePathInside(const QString &baseDir, const QString &name)
{
    if (name.isEmpty())
        return refused(name, QStringLiteral("the name is empty"));
    if (name.startsWith(QLatin1Char('/')))
        return refused(name, QStringLiteral("the name is absolute"));
    if (name.contains(QLatin1Char('\\')))
        return refused(name, QStringLiteral("the name holds a backslash"));
    // This also catches NUL (0x00).
    if (std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() < 0x20; }))
        return refused(name, QStringLiteral("the name holds a control character"));
    // Split without skipping empty parts, so "a//b" or a trailing "/" yields an empty component
    // and is refused.
    const QStringList parts = name.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return refused(name, QStringLiteral("the name has an empty, \".\" or \"..\" component"));
    }
    if (baseDir.isEmpty())
        return refused(name, QStringLiteral("there is no directory to place it in"));

    const QString joined = QDir::cleanPath(baseDir + QLatin1Char('/') + name);
    QString base;
    QString target;
    // Both paths go through the same resolution, so a base that is itself a link or lies under one
    // is compared in the same form as the target.
    if (!resolveLinks(baseDir, &base) || !resolveLinks(joined, &target))
        return refused(name, QStringLiteral("its links cannot be followed"));
    // The trailing slash keeps "/base2/f" from passing as inside "/base". A name that resolves to
    // the base itself, such as a link to ".", gives "/base" and fails the check.
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (!target.startsWith(prefix) || target.size() == prefix.size())
        return refused(name, QStringLiteral("it leads outside %1").arg(baseDir));

    ResolvedPath result;
    result.ok = true;
    result.path = joined;
    return result;
}

// lstat does not follow a final link, so a dangling link still counts as existing.
bool pathExists(const QString &path)
{
    QByteArray native;
    struct stat status;
    return nativePath(path, &native) && ::lstat(native.constData(), &status) == 0;
}

bool nativePath(const QString &path, QByteArray *native)
{
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.contains('\0'))
        return false;
    *native = encoded;
    return true;
}

#include "filedeletetaskspecification.h"

#include "pathresolver.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A path holding a NUL is neither: the system would judge the shorter path
// before the NUL, and a recursive removal would then descend into that one
// again and again.
bool isRealDir(const QString &path)
{
    QByteArray native;
    struct stat st;
    return nativePath(path, &native) && ::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeDir(const QString &path)
{
    QByteArray native;
    return nativePath(path, &native) && ::rmdir(native.constData()) == 0;
}

// Removes the tree below path, deciding file or directory by lstat at every
// level, so that a link to a directory loses only the link.
bool removeTree(const QString &path)
{
    QByteArray native;
    if (!nativePath(path, &native))
        return false;
    if (!isRealDir(path))
        return QFile::remove(path);
    bool ok = true;
    const QStringList names =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (!removeTree(path + QLatin1Char('/') + name))
            ok = false;
    }
    return removeDir(path) && ok;
}

} // namespace

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool mustSucceed, const QString &path, bool recursive,
                                                         QObject *parent, qreal weight, const QString &boundaryDir)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight)
    , m_mustSucceed(mustSucceed)
    , m_recursive(recursive)
    , m_boundaryDir(boundaryDir)
{
}

bool FileDeleteTaskSpecification::doOp()
{
    bool ok;
    if (isRealDir(m_path)) {
        if (m_recursive) {
            ok = removeTree(m_path);
            qDebug() << "Recursively deleted directory" << m_path << ok;
        } else {
            ok = removeEmptyPath(m_path);
            qDebug() << "Deleted directory" << m_path << ok;
        }
    } else {
        ok = QFile::remove(m_path);
        qDebug() << "Deleted file" << m_path << ok;
    }

    if (!m_mustSucceed)
        return true;
    if (!ok)
        emit message(QStringLiteral("Could not delete '%1'").arg(m_path));
    return ok;
}

// QDir::rmpath, but stopping below the boundary. Without a boundary the walk
// stays within the path as given, as rmpath's does: a relative path never
// reaches the working directory or above.
bool FileDeleteTaskSpecification::removeEmptyPath(const QString &path) const
{
    QString dir =
        m_boundaryDir.isEmpty() ? QDir::cleanPath(path) : QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (!removeDir(dir))
        return false;
    const QString stop =
        m_boundaryDir.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(m_boundaryDir).absoluteFilePath());
    const QString stopPrefix = stop.endsWith(QLatin1Char('/')) ? stop : stop + QLatin1Char('/');
    for (;;) {
        const int slash = dir.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            break;
        dir.truncate(slash);
        if (!stop.isEmpty() && !dir.startsWith(stopPrefix))
            break;
        if (!removeDir(dir))
            break;
    }
    return true;
}

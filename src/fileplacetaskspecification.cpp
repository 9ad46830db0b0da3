#include "fileplacetaskspecification.h"

#include "installedfile.h"
#include "rollback.h"
#include "stagedfile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FilePlaceTaskSpecification::FilePlaceTaskSpecification(const QString &newVersion, const QString &path,
                                                       RollbackDataList *rollback, QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(path, rollback, parent, weight)
    , m_newVersion(newVersion)
{
}

bool FilePlaceTaskSpecification::keepInstalledVersion(const QString &kept, bool *linked)
{
    const QByteArray path = QFile::encodeName(m_path);
    const QByteArray keptPath = QFile::encodeName(kept);
    struct stat installed;
    if (::lstat(path.constData(), &installed) != 0)
        return false;
    // A second link keeps the installed version without taking it from its
    // path; linkat without following links a link itself. A directory cannot
    // be linked, nor a file on a file system without hard links: those move
    // aside, which leaves the path empty for the moment until the next rename.
    *linked = !S_ISDIR(installed.st_mode)
              && ::linkat(AT_FDCWD, path.constData(), AT_FDCWD, keptPath.constData(), 0) == 0;
    if (!*linked && ::rename(path.constData(), keptPath.constData()) != 0)
        return false;
    // The new file takes the permissions of the version it replaces, as
    // writing the installed file in place would have kept them.
    if (S_ISREG(installed.st_mode))
        ::chmod(QFile::encodeName(m_newVersion).constData(), installed.st_mode & 0777);
    return true;
}

bool FilePlaceTaskSpecification::doOp()
{
    const QFileInfo installed(m_path);
    const bool hadVersion = installed.exists() || installed.isSymLink();
    QString kept;
    bool linked = false;
    if (hadVersion) {
        kept = InstalledFile::keptVersionPath(m_path);
        if (kept.isEmpty()) {
            emit message(InstalledFile::noFreeNameText(m_path));
            return false;
        }
        if (!keepInstalledVersion(kept, &linked)) {
            emit message(QStringLiteral("Could not rename '%1' to '%2'").arg(m_path, kept));
            return false;
        }
    }
    // Set before the rename, so that the file never appears without them.
    InstalledFile::setExecutablePermissions(m_newVersion, m_path);

    const QByteArray path = QFile::encodeName(m_path);
    if (::rename(QFile::encodeName(m_newVersion).constData(), path.constData()) != 0) {
        const QByteArray keptPath = QFile::encodeName(kept);
        if (linked)
            ::unlink(keptPath.constData());
        else if (hadVersion)
            ::rename(keptPath.constData(), path.constData());
        emit message(QStringLiteral("Could not rename '%1' to '%2'").arg(m_newVersion, m_path));
        return false;
    }
    // Makes the rename durable before the journal counts on it.
    StagedFile::syncDirectoryOf(path);
    qDebug() << "Placed" << m_newVersion << "->" << m_path << "kept:" << kept << (linked ? "linked" : "moved");
    if (hadVersion)
        addRollback(RollbackData(RollbackData::FILE_RENAME, m_path, kept));
    addRollback(RollbackData(RollbackData::FILE_CREATE, m_path));
    return true;
}

/*
 * Renames m_fromPath to m_path after making a missing parent directory, and journals the rename
 * only when it succeeded.
 */
#include "filerenametaskspecification.h"

#include "rollback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString &fromPath, const QString &toPath,
                                                         RollbackDataList *rollback, QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(toPath, rollback, parent, weight)
    , m_fromPath(fromPath)
{
}

bool FileRenameTaskSpecification::doOp()
{
    const QString dir = QFileInfo(m_path).path();
    // Only one level is made: with a missing grandparent mkdir fails, and so does the rename
    // below, which then reports it.
    if (!QFileInfo::exists(dir))
        QDir().mkdir(dir);

    if (!QFile::rename(m_fromPath, m_path)) {
        emit message(QStringLiteral("Could not rename '%1' to '%2'").arg(m_fromPath, m_path));
        return false;
    }
    addRollback(RollbackData(RollbackData::FILE_RENAME, m_fromPath, m_path));
    return true;
}

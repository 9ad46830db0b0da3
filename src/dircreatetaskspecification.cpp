/*
 * Creates a directory path one missing level at a time. The method recurses up to the first
 * ancestor that exists, then makes each child on the way back down, so rollback records are
 * appended outermost first. A path that is already a directory counts as success. A path held by a
 * non-directory fails the task with a message, and so does a bare name, a root or a path with an
 * empty last component.
 */
#include "dircreatetaskspecification.h"

#include "rollback.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString &path, RollbackDataList *rollback,
                                                       QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(path, rollback, parent, weight)
{
}

bool DirCreateTaskSpecification::doOp()
{
    return createDirRecursive(m_path);
}

// Recursion stops at the first ancestor that exists: for /a/b/c with only /a present, it makes
// /a/b and journals it, then makes /a/b/c and journals that.
bool DirCreateTaskSpecification::createDirRecursive(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists()) {
        if (info.isDir())
            return true;
        emit message(QStringLiteral("Could not create dir '%1' because it already exists and is not a dir").arg(path));
        return false;
    }

    // A trailing slash would leave an empty last component to create.
    const QFileInfo cleaned(QDir::cleanPath(path));
    const QString parent = cleaned.path();
    // A bare relative name (its parent is "."), a root, or a path with an empty last component has
    // no parent to build from, so the whole request fails; the message names m_path, not this
    // level.
    if (parent == QLatin1String(".") || cleaned.isRoot() || cleaned.fileName().isEmpty()) {
        emit message(QStringLiteral("Could not create dir %1").arg(m_path));
        return false;
    }
    if (!QFileInfo::exists(parent) && !createDirRecursive(parent))
        return false;

    if (!QDir(parent).mkdir(cleaned.fileName())) {
        emit message(QStringLiteral("unable to create dir %1").arg(path));
        return false;
    }
    // Only directories this call made are journalled, so an undo never removes a directory that
    // already existed.
    addRollback(RollbackData(RollbackData::DIR_CREATE, cleaned.filePath()));
    return true;
}

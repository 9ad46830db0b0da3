/*
 * Removes the install paths listed for deletion. Each path is resolved inside the install
 * directory, and a name that resolves outside it is reported and skipped without failing the task.
 * Each accepted path becomes one delete subtask, and the subtasks run one at a time under a
 * parallel limit of one.
 */
#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "filedeletetaskspecification.h"
#include "pathresolver.h"

#include <QPair>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(const QList<DeleteEntry> *deleteList,
                                                                 Configuration *config, QObject *parent,
                                                                 qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_deleteList(deleteList)
    , m_config(config)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting deleting files"));
    makeSubtasksAndStart();
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart()
{
    const QString installDir = m_config->m_installDir;

    QList<QPair<QString, bool>> accepted;
    // A null list counts as empty, and the entries are taken by value for this round.
    const QList<DeleteEntry> entries = m_deleteList ? *m_deleteList : QList<DeleteEntry>();
    for (const DeleteEntry &entry : entries) {
        const ResolvedPath resolved = resolvePathInside(installDir, entry.path);
        if (!resolved.ok) {
            emit message(resolved.error);
            continue;
        }
        // The resolved path is queued, not the raw name from the list.
        accepted.append(qMakePair(resolved.path, entry.recursive));
    }

    // Refused names get no share, so the accepted ones still add up to 1.
    const qreal weight = accepted.isEmpty() ? 1.0 : 1.0 / accepted.size();
    // For example, three accepted paths get 1/3 each; when no path is accepted, no subtask is
    // added before startSubtasks runs.
    for (const auto &path : qAsConst(accepted))
        addSubtask(new FileDeleteTaskSpecification(false, path.first, path.second, this, weight, installDir));

    m_State = RUNNING;
    startSubtasks();
}

void FileDeleteListTaskSpecification::reset()
{
    // Drops the previous round's subtasks, since makeSubtasksAndStart adds a fresh set on every
    // execute.
    clearForNewRound();
    TaskSpecification::reset();
}

/*
 * Base class for synchronous file operations: execute marks the task running, calls the subclass's
 * doOp, and ends the task finished or failed from its result before returning.
 */
#include "fastfileoptaskspecification.h"

#include "rollback.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString &path, RollbackDataList *rollback,
                                                         QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_rollback(rollback)
    , m_path(path)
{
}

void FastFileOpTaskSpecification::execute()
{
    m_State = RUNNING;
    if (doOp())
        setFinished();
    else
        setFailed();
}

void FastFileOpTaskSpecification::addRollback(const RollbackData &record)
{
    // Without a journal the record is dropped, and the operation leaves nothing behind to undo.
    if (m_rollback)
        m_rollback->append(record);
}

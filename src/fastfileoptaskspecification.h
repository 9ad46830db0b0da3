#pragma once

#include "taskspecification.h"

class RollbackData;
class RollbackDataList;

// A file operation quick enough for the GUI thread: it runs inside execute,
// and the task has ended when execute returns.
class FastFileOpTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    FastFileOpTaskSpecification(const QString &path, RollbackDataList *rollback, QObject *parent, qreal weight);

    void execute() override;

protected:
    // The operation; true for success.
    virtual bool doOp() = 0;

    // Journals the record when the task has a journal.
    void addRollback(const RollbackData &record);

    RollbackDataList *m_rollback;
    QString m_path;
};

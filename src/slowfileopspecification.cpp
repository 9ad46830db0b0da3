/*
 * Constructors and result handling for a file task that runs on the thread pool, and for its
 * worker. The two-path constructors delegate with an empty second source. When the run ends,
 * handleRunResult first reports the outcome: a failure emits the prepared error text, and a
 * success journals the destination as created. Only then does the base class change the state.
 */
#include "slowfileopspecification.h"

#include "rollback.h"

// With one source, m_src2 stays empty.
SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorText, RollbackDataList *rollback,
                                                 const QString &src, const QString &dst, QObject *parent,
                                                 qreal weight)
    : SlowFileOpSpecification(errorText, rollback, src, QString(), dst, parent, weight)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorText, RollbackDataList *rollback,
                                                 const QString &src, const QString &src2, const QString &dst,
                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_rollback(rollback)
    , m_src(src)
    , m_src2(src2)
    , m_dst(dst)
    , m_errorText(errorText)
{
}

// A null rollback list leaves a success unjournalled.
void SlowFileOpSpecification::handleRunResult(bool res)
{
    // Both come before the state changes, so the parent finds the record or
    // the explanation when it learns how the task ended.
    if (!res)
        emit message(m_errorText);
    else if (m_rollback)
        m_rollback->append(RollbackData(RollbackData::FILE_CREATE, m_dst));
    ASyncTaskSpecification::handleRunResult(res);
}

SlowFileOpFunc::SlowFileOpFunc(const QString &src, const QString &dst)
    : SlowFileOpFunc(src, QString(), dst)
{
}

SlowFileOpFunc::SlowFileOpFunc(const QString &src, const QString &src2, const QString &dst)
    : m_src(src)
    , m_src2(src2)
    , m_dst(dst)
{
}

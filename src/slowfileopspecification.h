#pragma once

#include "asyncfunc.h"
#include "asynctaskspecification.h"

class RollbackDataList;

// A file operation that runs on the thread pool: copy, unpack or patch. A
// failure is explained by one prepared text; a success journals the
// destination as a created file.
class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    SlowFileOpSpecification(const QString &errorText, RollbackDataList *rollback, const QString &src,
                            const QString &dst, QObject *parent, qreal weight);
    SlowFileOpSpecification(const QString &errorText, RollbackDataList *rollback, const QString &src,
                            const QString &src2, const QString &dst, QObject *parent, qreal weight);

protected:
    void handleRunResult(bool res) override;

    RollbackDataList *m_rollback;
    QString m_src;
    QString m_src2;
    QString m_dst;
    QString m_errorText;
};

// The worker of a slow file operation, holding copies of the task's paths.
class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT

public:
    SlowFileOpFunc(const QString &src, const QString &dst);
    SlowFileOpFunc(const QString &src, const QString &src2, const QString &dst);

protected:
    QString m_src;
    QString m_src2;
    QString m_dst;
};

#pragma once

#include "slowfileopspecification.h"

// Copies a file delivered whole; never writes over an existing destination.
class FileCopyTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileCopyTaskSpecification(RollbackDataList *rollback, const QString &src, const QString &dst, QObject *parent,
                              qreal weight);

protected:
    ASyncFunc *createFunc() override;
};

class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileCopyFunc(const QString &src, const QString &dst);

    bool run() override;
};

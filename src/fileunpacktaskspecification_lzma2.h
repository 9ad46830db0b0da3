#pragma once

#include "slowfileopspecification.h"

// Restores an LZMA file container.
class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileUnpackTaskSpecification_lzma2(RollbackDataList *rollback, const QString &src, const QString &dst,
                                      QObject *parent, qreal weight);

protected:
    ASyncFunc *createFunc() override;
};

class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileUnpackFunc_lzma2(const QString &src, const QString &dst);

    bool run() override;
    // The container's content goes to a staged file that replaces dst only
    // when complete, so a failure leaves dst as it was.
    bool unpackFile(const QString &src, const QString &dst);
};

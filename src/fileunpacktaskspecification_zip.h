#pragma once

#include "slowfileopspecification.h"

// Inflates a gzip stream. A source that is not gzip at all is copied as it
// is, which peers rely on.
class FileUnpackTaskSpecification_zip : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileUnpackTaskSpecification_zip(RollbackDataList *rollback, const QString &src, const QString &dst,
                                    QObject *parent, qreal weight);

protected:
    ASyncFunc *createFunc() override;
};

class FileUnpackFunc_Zip : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileUnpackFunc_Zip(const QString &src, const QString &dst);

    bool run() override;
    // Inflates src into a staged file that replaces dst only when the whole
    // stream was read, so dst is never truncated or removed by a failure.
    bool unzipFile(const QString &dst, const QString &src);
};

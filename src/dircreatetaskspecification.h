#pragma once

#include "fastfileoptaskspecification.h"

// Creates a directory with every missing parent, journalling each directory
// it made, outermost first.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    DirCreateTaskSpecification(const QString &path, RollbackDataList *rollback, QObject *parent, qreal weight);

    bool createDirRecursive(const QString &path);

protected:
    bool doOp() override;
};

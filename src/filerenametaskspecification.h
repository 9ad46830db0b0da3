#pragma once

#include "fastfileoptaskspecification.h"

// Renames a file without overwriting, journalling the rename. m_path is the
// new name.
class FileRenameTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    FileRenameTaskSpecification(const QString &fromPath, const QString &toPath, RollbackDataList *rollback,
                                QObject *parent, qreal weight);

protected:
    bool doOp() override;

    QString m_fromPath;
};

#pragma once

#include "fastfileoptaskspecification.h"

// Deletes a file, a link or a directory. Links are removed as links and
// never followed, also inside a recursive deletion. Without m_recursive a
// directory goes only when empty, together with the parents it leaves
// empty; that walk never removes the boundary directory or anything above it.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    // boundaryDir: where the removal of emptied parents stops (the install
    // directory); empty for no limit but the first directory that is not
    // empty.
    FileDeleteTaskSpecification(bool mustSucceed, const QString &path, bool recursive, QObject *parent,
                                qreal weight, const QString &boundaryDir = QString());

protected:
    bool doOp() override;

    bool m_mustSucceed;
    bool m_recursive;
    QString m_boundaryDir;

private:
    bool removeEmptyPath(const QString &path) const;
};

#pragma once

#include "fastfileoptaskspecification.h"

// Puts a finished and checked new version of a file in place with one
// rename over the path, so that the path always holds a whole version: the
// installed one or the new one. The installed version stays reachable under
// a name beside it (a second link to it) until the replacement can no
// longer be undone. Journals the installed version as renamed aside and the
// path as created, so that an undo puts the installed version back.
class FilePlaceTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    // newVersion is a file in path's directory.
    FilePlaceTaskSpecification(const QString &newVersion, const QString &path, RollbackDataList *rollback,
                               QObject *parent, qreal weight);

protected:
    bool doOp() override;

private:
    bool keepInstalledVersion(const QString &kept, bool *linked);

    QString m_newVersion;
};

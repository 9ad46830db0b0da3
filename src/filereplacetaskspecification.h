#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelist.h"
#include "rollback.h"

class Configuration;

// Puts one file of the client in place in the install directory: copies a
// plain download, unpacks a packed one or patches the installed version, and
// checks the result against its final digest, all under a name beside the
// installed version, and then puts it in place with one rename. The installed
// version is kept beside it and comes back when this task or its list fails.
// Everything written is journalled; on success the records go to the list's
// journal.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    FileReplaceTaskSpecification(const ReplaceEntry &entry, RollbackDataList *parentRollback, Configuration *config,
                                 QObject *parent, double weight);

    void execute() override;
    void reset() override;

    // Makes the file executable when its name or its complete suffix is one
    // of the executables' and libraries'.
    static void setExecutablePermissions(const QString &path);

    // Where the installed version at installPath is copied before a patch
    // is applied to the copy.
    static QString oldCopyPath(const QString &tempDir, const QString &installPath);

    // The unpack task for a packed download: an LZMA file container when the
    // text after the name's last "." is "_lzma2_", a gzip stream otherwise.
    static TaskSpecification *makeUnpackTask(RollbackDataList *rollback, const QString &downloadName,
                                             const QString &src, const QString &dst, QObject *parent,
                                             double weight);

protected:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();

    ReplaceEntry m_entry;
    RollbackDataList *m_parentRollback;
    // The placement's records: the installed version kept, the path created.
    RollbackDataList m_rollback;
    // The new version's file until it is placed.
    RollbackDataList m_newVersionRollback;
    Configuration *m_config;
};

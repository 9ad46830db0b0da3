#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelist.h"
#include "rollback.h"

#include <functional>

class Configuration;

// Puts one file of the client in place in the install directory: copies a
// plain download, unpacks a packed one or patches the installed version, and
// checks the result against its final digest. The installed version is moved
// aside first and comes back when this task or its list fails. Everything
// written is journalled; on success the records go to the list's journal.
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

    // Where the installed version at path is kept while the replacement of
    // path may still be undone: a name beside it that is free now.
    static QString keptVersionPath(const QString &path);
    // Removes a kept version: a file or a link itself, a directory with
    // everything below it (links inside are removed, never followed).
    static bool removeKeptVersion(const QString &kept);
    // Mends what a replacement of path that was killed midway left: the
    // installed version kept beside it is dropped when path holds the
    // finished new file (isFinal, asked only then, tells), and otherwise
    // comes back in place of what the killed run had written there. True
    // when a version was put back.
    static bool recoverKeptVersions(const QString &path, const std::function<bool()> &isFinal);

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
    RollbackDataList m_rollback;
    Configuration *m_config;
    // Where the installed version goes aside; empty when there was none.
    QString m_keptPath;
};

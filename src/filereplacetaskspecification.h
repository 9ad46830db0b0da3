#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelist.h"
#include "rollback.h"

#include <QStringList>

#include <functional>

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
    // The same for file, judged by the name it will be installed under.
    static void setExecutablePermissions(const QString &file, const QString &name);
    static bool isExecutableName(const QString &path);

    // Where the installed version at path is kept while the replacement of
    // path may still be undone: a name beside it that is free now.
    static QString keptVersionPath(const QString &path);
    // Where the new version of path is written and checked before it takes
    // path's place: a name beside it that is free now.
    static QString newVersionPath(const QString &path);
    // The names newVersionPath may have given path's new version, for
    // clearing what a killed run left.
    static QStringList newVersionPaths(const QString &path);
    // Removes a kept version: a file or a link itself, a directory with
    // everything below it (links inside are removed, never followed).
    static bool removeKeptVersion(const QString &kept);
    // Mends what a replacement of path that was killed midway left: the
    // installed version kept beside it is dropped when path holds the
    // finished new file (isFinal, asked only then, tells), and otherwise
    // comes back in place of what is there, by one rename. True when a
    // version was put back.
    static bool recoverKeptVersions(const QString &path, const std::function<bool()> &isFinal);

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

#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelist.h"
#include "rollback.h"

class Configuration;

// Step two: puts the replace list in place in the install directory. Missing
// directories are made first, then one replacement per entry runs, two at a
// time, all under one journal that is undone whole when any of them fails.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaces, Configuration *config, QObject *parent,
                                     double weight);

    void execute() override;
    void reset() override;

protected:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    int makeDirSubtasks();
    void makeReplaceSubtasks(bool dirsMade);
    // Once the whole list has succeeded the installed versions kept for the
    // undo are no longer needed.
    void dropKeptVersions();

    QList<ReplaceEntry> *m_replaces;
    RollbackDataList m_rollback;
    Configuration *m_config;
};

// Step one: completes the new updater in the temporary directory. Every
// entry with a target is unpacked or patched there and checked against its
// final digest; then the new updater is made executable, the session is
// handed over in the temporary directory and the translations are copied.
class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry> *replaces, Configuration *config, QObject *parent,
                                     double weight);

    void execute() override;
    void reset() override;

protected:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    void copyTranslations();

    QList<ReplaceEntry> *m_replaces;
    Configuration *m_config;
};

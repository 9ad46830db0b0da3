/*
 * Runs the two steps of an update as composed tasks. FileReplaceListTaskSpecification adds one
 * directory-creation subtask per missing parent directory and then one replacement per entry, all
 * journalling into m_rollback. When its subtasks end it either undoes that journal or, on success,
 * removes the kept installed versions and empties it. UpdateSelfUnzipTaskSpecification adds one
 * updater-file subtask per entry with a target, preparing an old copy for each patched entry.
 * Afterwards it makes the new updater executable, hands the session over in the temporary
 * directory and copies the translations.
 */
#include "filereplacelisttaskspecification.h"

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filereplacetaskspecification.h"
#include "installedfile.h"
#include "updateinidata.h"
#include "updaterfiletaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaces,
                                                                   Configuration *config, QObject *parent,
                                                                   double weight)
    : ComposedTaskSpecification(2, weight, parent)
    , m_replaces(replaces)
    , m_config(config)
{
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting file updates"));
    makeSubtasksAndStart();
}

void FileReplaceListTaskSpecification::makeSubtasksAndStart()
{
    // The directory subtasks are added first, and their count decides whether the replacements get
    // the whole weight or leave 0.1 of it to those directories.
    const int dirs = makeDirSubtasks();
    makeReplaceSubtasks(dirs > 0);
    m_State = RUNNING;
    startSubtasks();
}

int FileReplaceListTaskSpecification::makeDirSubtasks()
{
    const QDir installDir(m_config->m_installDir);
    QSet<QString> seen;
    QStringList missing;
    for (const ReplaceEntry &entry : qAsConst(*m_replaces)) {
        // Each target is resolved against the install directory and only its parent is kept; the
        // set makes each distinct parent be checked once.
        const QString dir = QFileInfo(installDir.filePath(entry.targetName())).absolutePath();
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        if (!QFileInfo::exists(dir))
            missing << dir;
    }
    // Plain order puts a directory before its sub-directories.
    std::sort(missing.begin(), missing.end());
    for (const QString &dir : qAsConst(missing))
        addSubtask(new DirCreateTaskSpecification(dir, &m_rollback, this, 0.1 / missing.size()));
    return missing.size();
}

void FileReplaceListTaskSpecification::makeReplaceSubtasks(bool dirsMade)
{
    if (m_replaces->isEmpty())
        return;
    // With directories made, 3 entries get 0.3 each; without, 1/3 each. The empty check above
    // keeps this from dividing by zero.
    const double weight = (dirsMade ? 0.9 : 1.0) / m_replaces->size();
    for (const ReplaceEntry &entry : qAsConst(*m_replaces))
        addSubtask(new FileReplaceTaskSpecification(entry, &m_rollback, m_config, this, weight));
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    // Any subtask not finished undoes the whole journal, including directories made and files
    // placed by replacements that did succeed.
    if (aggregateState() != FINISHED) {
        emit message(QStringLiteral("rolling back file updates"));
        m_rollback.rollback(this);
    } else {
        dropKeptVersions();
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceListTaskSpecification::dropKeptVersions()
{
    // Only FILE_RENAME records name a kept installed version; all other records are skipped. A
    // version that cannot be removed is only logged and the list still counts as done.
    for (const RollbackData &record : m_rollback.records()) {
        if (record.operation() != RollbackData::FILE_RENAME)
            continue;
        if (!InstalledFile::removeKeptVersion(record.path()))
            qDebug() << "Could not remove the replaced version" << record.path();
    }
    // Without the kept versions the journal can no longer be undone.
    m_rollback.clear();
}

void FileReplaceListTaskSpecification::reset()
{
    // Subtasks are cleared and whatever the previous round journalled is undone before the base
    // reset.
    clearForNewRound();
    m_rollback.rollback(this);
    TaskSpecification::reset();
}

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry> *replaces,
                                                                   Configuration *config, QObject *parent,
                                                                   double weight)
    : ComposedTaskSpecification(2, weight, parent)
    , m_replaces(replaces)
    , m_config(config)
{
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString &tempDir = m_config->m_tempDir;
    for (const ReplaceEntry &entry : qAsConst(*m_replaces)) {
        // Entries without a target already lie in the temporary directory.
        if (!entry.hasTargetName())
            continue;
        const QString installPath = entry.targetName();
        qDebug() << "Extracting updater file" << entry.name << installPath << entry.hasPatch();

        // The entry's install-relative path is reproduced under the temporary directory, with any
        // missing parent directories made.
        const QString output = tempDir + QLatin1Char('/') + installPath;
        const QString outputDir = QFileInfo(output).absolutePath();
        if (!QFileInfo::exists(outputDir))
            QDir().mkpath(outputDir);

        if (entry.hasPatch()) {
            // For a patched entry the installed file is copied to its old-copy location, after any
            // earlier copy there is removed, so the patch starts from the current installed
            // version.
            const QString oldCopy = FileReplaceTaskSpecification::oldCopyPath(tempDir, installPath);
            if (QFileInfo::exists(oldCopy))
                QFile::remove(oldCopy);
            QFile::copy(m_config->m_installDir + QLatin1Char('/') + installPath, oldCopy);
            emit message(QStringLiteral("Patching %1").arg(installPath));
        }
        // Every updater file gets the same weight of 1.0.
        addSubtask(new UpdaterFileTaskSpecification(entry, m_config, this, 1.0));
    }
    m_State = RUNNING;
    startSubtasks();
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    const QString &tempDir = m_config->m_tempDir;
    const QString updater = tempDir + QStringLiteral("/update");
    const bool exists = QFileInfo::exists(updater);
    qDebug() << "chmod +x" << updater << exists;
    // "update" is one of the executable names.
    if (exists)
        FileReplaceTaskSpecification::setExecutablePermissions(updater);

    // The handover and the translations are attempted whatever the subtasks' outcome; only a
    // failed handover after all subtasks finished turns the step into a failure, and setFailed
    // then takes the place of the base completion.
    const bool handedOver = UpdateIniData::modifyTempIni(tempDir);
    copyTranslations();
    if (!handedOver && aggregateState() == FINISHED) {
        // Without the session beside it the new updater would start afresh
        // and take its own directory for the installation.
        emit message(QStringLiteral("Could not hand the session over to the new updater"));
        setFailed();
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::copyTranslations()
{
    // Translations come from the running application's own directory.
    const QDir source(Configuration::applicationDir() + QStringLiteral("/translations"));
    const QString destination = m_config->m_tempDir + QStringLiteral("/translations");
    if (!QFileInfo::exists(destination))
        QDir().mkdir(destination);
    // Files of the folder itself: a link there could hand the new updater
    // any file that it reaches.
    const QFileInfoList files =
        source.entryInfoList(QStringList{QStringLiteral("update_*.qm")}, QDir::Files | QDir::NoSymLinks,
                             QDir::Unsorted);
    for (const QFileInfo &file : files) {
        const QString target = destination + QLatin1Char('/') + file.fileName();
        qDebug() << "Copying qm file" << file.filePath() << target;
        // A translation already present in the destination is kept, not overwritten.
        if (!QFileInfo::exists(target))
            QFile::copy(file.filePath(), target);
    }
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    // Only the subtasks are cleared; this step keeps no journal to undo.
    clearForNewRound();
    TaskSpecification::reset();
}

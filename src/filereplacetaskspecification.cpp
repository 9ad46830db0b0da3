#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filecopytaskspecification.h"
#include "fileplacetaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "installedfile.h"
#include "pathresolver.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry &entry,
                                                           RollbackDataList *parentRollback,
                                                           Configuration *config, QObject *parent, double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_entry(entry)
    , m_parentRollback(parentRollback)
    , m_config(config)
{
}

void FileReplaceTaskSpecification::execute()
{
    emit message(QStringLiteral("add/replace %1").arg(m_entry.name));
    makeSubtasksAndStart();
}

QString FileReplaceTaskSpecification::oldCopyPath(const QString &tempDir, const QString &installPath)
{
    return tempDir + QLatin1Char('/') + installPath + QStringLiteral("_old");
}

TaskSpecification *FileReplaceTaskSpecification::makeUnpackTask(RollbackDataList *rollback,
                                                                const QString &downloadName, const QString &src,
                                                                const QString &dst, QObject *parent, double weight)
{
    const int dot = downloadName.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot < 0 ? QString() : downloadName.mid(dot + 1);
    if (suffix == QLatin1String("_lzma2_"))
        return new FileUnpackTaskSpecification_lzma2(rollback, src, dst, parent, weight);
    return new FileUnpackTaskSpecification_zip(rollback, src, dst, parent, weight);
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString &tempDir = m_config->m_tempDir;
    const QString installPath = m_entry.targetName();
    const QString src = tempDir + QLatin1Char('/') + m_entry.name;
    const QString dst = m_config->m_installDir + QLatin1Char('/') + installPath;
    const QString patchFile = tempDir + QLatin1Char('/') + m_entry.patchName;
    const QString oldCopy = oldCopyPath(tempDir, installPath);

    qDebug() << "FileReplaceTaskSpecification: spec:" << m_entry.name << " src:" << src << " dstFile:" << dst
             << " hasPatch:" << m_entry.hasPatch() << " patchFile:" << m_entry.patchName;

    // The new version is written and checked under a name of its own beside
    // the installed one, and only then renamed over it: a run killed at any
    // moment leaves either version in place, never a gap or an unchecked
    // file. That matters most for the updater itself, which the next run
    // starts from. Without such a name nothing is touched.
    const QString newVersion = InstalledFile::newVersionPath(dst);
    if (newVersion.isEmpty()) {
        emit message(InstalledFile::noFreeNameText(dst));
        setFailed();
        return;
    }

    if (m_entry.hasTargetName() && m_entry.hasPatch()) {
        qDebug() << "HAS PATCH" << m_entry.patchName;
        if (pathExists(oldCopy)) {
            const bool removed = QFile::remove(oldCopy);
            qDebug() << "Remove" << oldCopy << removed;
        }
        const QString oldDir = QFileInfo(oldCopy).absolutePath();
        const bool oldDirExists = QFileInfo::exists(oldDir);
        qDebug() << "tempOldAbsPath" << oldDir << oldDirExists;
        if (!oldDirExists) {
            const bool created = QDir().mkpath(oldDir);
            qDebug() << "Created" << oldDir << created;
        }
        const bool copied = QFile::copy(dst, oldCopy);
        qDebug() << "Copy" << dst << "->" << oldCopy << copied;
        emit message(QStringLiteral("Patching %1").arg(installPath));
    }

    if (!m_entry.hasTargetName())
        addSubtask(new FileCopyTaskSpecification(&m_newVersionRollback, src, newVersion, this, 0.8));
    else if (m_entry.hasPatch())
        addSubtask(new FileTaskSpecification_patch(&m_newVersionRollback, oldCopy, patchFile, newVersion, this, 0.8));
    else
        addSubtask(makeUnpackTask(&m_newVersionRollback, m_entry.name, src, newVersion, this, 0.8));

    // Nothing is installed unless it is the file the signed description names,
    // plain downloads included.
    addSubtask(new CheckSignatureTaskSpecification(newVersion, m_entry.checksum, true, this, 0.2));
    addSubtask(new FilePlaceTaskSpecification(newVersion, dst, &m_rollback, this, 0.0));

    m_State = RUNNING;
    startSubtasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (aggregateState() == FINISHED) {
        // The new version is the installed one now; its journal is the
        // placement's.
        m_newVersionRollback.clear();
        if (m_parentRollback)
            m_parentRollback->append(m_rollback);
        // The list's journal holds them now; undoing them here too would
        // take the list's work back twice.
        m_rollback.clear();
    } else {
        m_rollback.rollback(this);
        m_newVersionRollback.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    clearForNewRound();
    m_rollback.rollback(this);
    m_newVersionRollback.rollback(this);
    TaskSpecification::reset();
}

void FileReplaceTaskSpecification::setExecutablePermissions(const QString &path)
{
    InstalledFile::setExecutablePermissions(path, path);
}

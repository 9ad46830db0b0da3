#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filecopytaskspecification.h"
#include "filerenametaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <sys/stat.h>

namespace {

const QStringList s_executableNames = {
    QStringLiteral("vn3client_linux_x86"), QStringLiteral("vn3client_linux_amd64"),
    QStringLiteral("vn3client_runscript.sh"), QStringLiteral("update"),
    QStringLiteral("error_report"), QStringLiteral("package_inst"),
};

const QStringList s_librarySuffixes = {
    QStringLiteral("so"),
    QStringLiteral("so.4"),
    QStringLiteral("so.5"),
};

const char *trueFalse(bool value)
{
    return value ? "true" : "false";
}

bool pathExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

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

QString FileReplaceTaskSpecification::keptVersionPath(const QString &path)
{
    const QString base = path + QStringLiteral(".vn3-kept");
    QString candidate = base;
    for (int n = 1; pathExists(candidate); ++n)
        candidate = base + QLatin1Char('.') + QString::number(n);
    return candidate;
}

bool FileReplaceTaskSpecification::removeKeptVersion(const QString &kept)
{
    const QFileInfo info(kept);
    if (info.isDir() && !info.isSymLink())
        return QDir(kept).removeRecursively();
    return QFile::remove(kept);
}

bool FileReplaceTaskSpecification::recoverKeptVersions(const QString &path, const std::function<bool()> &isFinal)
{
    // The first name is the version that was installed; numbered ones only
    // appear when that name was taken.
    const QString base = path + QStringLiteral(".vn3-kept");
    if (!pathExists(base))
        return false;
    // While the installed version is aside, a file at path is the killed
    // run's own, written but perhaps not checked. A directory there is not.
    const QFileInfo current(path);
    if (pathExists(path) && (current.isSymLink() || !current.isDir()) && !isFinal()) {
        const bool removed = QFile::remove(path);
        qDebug() << "Unchecked new file removed:" << path << trueFalse(removed);
    }
    bool putBack = false;
    QString kept = base;
    for (int n = 1; pathExists(kept); ++n) {
        if (!pathExists(path)) {
            // A plain rename moves a link itself, also one that dangles; the
            // check above keeps it from replacing anything.
            putBack = ::rename(QFile::encodeName(kept).constData(), QFile::encodeName(path).constData()) == 0;
            qDebug() << "Kept version put back:" << kept << "->" << path << trueFalse(putBack);
        } else {
            const bool removed = removeKeptVersion(kept);
            qDebug() << "Kept version dropped:" << kept << trueFalse(removed);
        }
        kept = base + QLatin1Char('.') + QString::number(n);
    }
    return putBack;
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
    const QString oldCopy = tempDir + QLatin1Char('/') + installPath + QStringLiteral("_old");

    qDebug() << "FileReplaceTaskSpecification: entry:" << m_entry.name << " src:" << src << " dstFile:" << dst
             << " hasPatch:" << trueFalse(m_entry.hasPatch()) << " patchFile:" << m_entry.patchName;

    if (m_entry.hasTargetName() && m_entry.hasPatch()) {
        qDebug() << "HAS PATCH" << m_entry.patchName;
        if (pathExists(oldCopy)) {
            const bool removed = QFile::remove(oldCopy);
            qDebug() << "Remove" << oldCopy << trueFalse(removed);
        }
        const QString oldDir = QFileInfo(oldCopy).absolutePath();
        const bool oldDirExists = QFileInfo::exists(oldDir);
        qDebug() << "tempOldAbsPath" << oldDir << trueFalse(oldDirExists);
        if (!oldDirExists) {
            const bool created = QDir().mkpath(oldDir);
            qDebug() << "Created" << oldDir << trueFalse(created);
        }
        const bool copied = QFile::copy(dst, oldCopy);
        qDebug() << "Copy" << dst << "->" << oldCopy << trueFalse(copied);
        emit message(QStringLiteral("Patching %1").arg(installPath));
    }

    // The copy never writes over a file, and the unpack and patch tasks only
    // record the destination as created, whose undo removes it: the installed
    // version moves aside under a rename record, so that an undo puts it back.
    m_keptPath.clear();
    if (pathExists(dst)) {
        m_keptPath = keptVersionPath(dst);
        addSubtask(new FileRenameTaskSpecification(dst, m_keptPath, &m_rollback, this, 0.0));
    }

    if (!m_entry.hasTargetName())
        addSubtask(new FileCopyTaskSpecification(&m_rollback, src, dst, this, 0.8));
    else if (m_entry.hasPatch())
        addSubtask(new FileTaskSpecification_patch(&m_rollback, oldCopy, patchFile, dst, this, 0.8));
    else
        addSubtask(makeUnpackTask(&m_rollback, m_entry.name, src, dst, this, 0.8));

    // Nothing is installed unless it is the file the signed description names,
    // plain downloads included.
    addSubtask(new CheckSignatureTaskSpecification(dst, m_entry.checksum, true, this, 0.2));

    m_State = RUNNING;
    startSubtasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    const QString dst = m_config->m_installDir + QLatin1Char('/') + m_entry.targetName();
    if (aggregateState() == FINISHED) {
        if (m_parentRollback)
            m_parentRollback->append(m_rollback);
        // The list's journal holds them now; undoing them here too would
        // take the list's work back twice.
        m_rollback.clear();
        // Writing the installed file in place would have kept its
        // permissions; the new file takes them from the version it replaces.
        struct stat kept;
        if (!m_keptPath.isEmpty() && ::lstat(QFile::encodeName(m_keptPath).constData(), &kept) == 0
            && S_ISREG(kept.st_mode))
            ::chmod(QFile::encodeName(dst).constData(), kept.st_mode & 0777);
        setExecutablePermissions(dst);
    } else {
        m_rollback.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    clearSubtasks();
    m_rollback.rollback(this);
    TaskSpecification::reset();
}

void FileReplaceTaskSpecification::setExecutablePermissions(const QString &path)
{
    const QFileInfo info(path);
    if (!s_executableNames.contains(info.fileName()) && !s_librarySuffixes.contains(info.completeSuffix()))
        return;
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filecopytaskspecification.h"
#include "fileplacetaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "pathresolver.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>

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

// The suffixes of the names beside an installed path: its kept installed
// version and its new version.
const QString kKeptSuffix = QStringLiteral(".vn3-kept");
const QString kNewSuffix = QStringLiteral(".vn3-new");

// base, then base.1, base.2 and so on, up to and including the first name
// that is free now: numbered names only appear when the one before was taken.
QStringList numberedNames(const QString &base)
{
    QStringList names{base};
    for (int n = 1; pathExists(names.last()); ++n)
        names << base + QLatin1Char('.') + QString::number(n);
    return names;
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
    return numberedNames(path + kKeptSuffix).last();
}

QString FileReplaceTaskSpecification::newVersionPath(const QString &path)
{
    return newVersionPaths(path).last();
}

QStringList FileReplaceTaskSpecification::newVersionPaths(const QString &path)
{
    // The first free name is listed too, for what a writer that was killed
    // before creating it left under a temporary name.
    return numberedNames(path + kNewSuffix);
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
    const QString base = path + kKeptSuffix;
    if (!pathExists(base))
        return false;
    const auto putBackAt = [&path](const QString &kept) {
        return ::rename(QFile::encodeName(kept).constData(), QFile::encodeName(path).constData()) == 0;
    };
    // A file at path is either the installed version (a second link to the
    // kept one) or the killed run's new one; only a finished new file stays.
    // The kept version comes back with one rename over anything else, so
    // the path is never empty. A directory there is not the run's own.
    const QFileInfo current(path);
    const bool fileAtPath = pathExists(path) && (current.isSymLink() || !current.isDir());
    QStringList kept = numberedNames(base);
    kept.removeLast();
    bool putBack = false;
    if (fileAtPath && !isFinal()) {
        putBack = putBackAt(base);
        // A kept directory cannot take a file's place in one rename.
        if (!putBack && QFile::remove(path))
            putBack = putBackAt(base);
        qDebug() << "Kept version put back over an unchecked file:" << base << "->" << path << putBack;
        // Nothing kept may go while the installed version is not back.
        if (!putBack)
            return false;
    }
    for (const QString &version : qAsConst(kept)) {
        if (!pathExists(version))
            continue;
        if (!pathExists(path)) {
            // A plain rename moves a link itself, also one that dangles; the
            // check above keeps it from replacing anything.
            putBack = putBackAt(version);
            qDebug() << "Kept version put back:" << version << "->" << path << putBack;
        } else {
            const bool removed = removeKeptVersion(version);
            qDebug() << "Kept version dropped:" << version << removed;
        }
    }
    return putBack;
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

    qDebug() << "FileReplaceTaskSpecification: entry:" << m_entry.name << " src:" << src << " dstFile:" << dst
             << " hasPatch:" << m_entry.hasPatch() << " patchFile:" << m_entry.patchName;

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

    // The new version is written and checked under a name of its own beside
    // the installed one, and only then renamed over it: a run killed at any
    // moment leaves either version in place, never a gap or an unchecked
    // file. That matters most for the updater itself, which the next run
    // starts from.
    const QString newVersion = newVersionPath(dst);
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

bool FileReplaceTaskSpecification::isExecutableName(const QString &path)
{
    const QFileInfo info(path);
    return s_executableNames.contains(info.fileName()) || s_librarySuffixes.contains(info.completeSuffix());
}

void FileReplaceTaskSpecification::setExecutablePermissions(const QString &path)
{
    setExecutablePermissions(path, path);
}

void FileReplaceTaskSpecification::setExecutablePermissions(const QString &file, const QString &name)
{
    if (!isExecutableName(name))
        return;
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}
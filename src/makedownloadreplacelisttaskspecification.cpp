/*
 * Builds the download, replace and delete lists from the product description in the temporary
 * directory. The task specification makes a worker function that fills the specification's own
 * lists; only a successful result that arrives while the task is still running is copied to the
 * caller's record. The worker counts every key for progress, collects each group's patch lines
 * first, then decides per file line whether to fetch the full file, fetch a patch or fetch
 * nothing. In step two it first clears what a killed run left beside each installed file; in step
 * one it copies unchanged installed files into the temporary directory instead.
 */
#include "makedownloadreplacelisttaskspecification.h"

#include "checksigfunc.h"
#include "configuration.h"
#include "descriptiontext.h"
#include "inidownloadtaskspecification.h"
#include "installedfile.h"
#include "pathresolver.h"
#include "stagedfile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

namespace {

// Splits one value into its fields: "abc::123" gives checksum "abc" and size "123".
const QString kFieldSeparator = QStringLiteral("::");
// Keys ending with this are patch lines, not files.
const QString kPatchSuffix = QStringLiteral("_patch_");
// Keys of this group are installed paths to remove, not files to fetch.
const QString kDeleteGroup = QStringLiteral("delete");

quint64 sizeField(const QString &text)
{
    // A field that is not a decimal number gives 0.
    return text.toULongLong(nullptr, 10);
}

// The digest comparison of the download checks, run here on the worker's own
// thread: a file that cannot be read never matches.
bool digestMatches(const QString &path, const QString &expected)
{
    CheckSigFunc check(path, expected);
    return check.run();
}

} // namespace

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(Configuration *config,
                                                                                   DownloadReplaceList *target,
                                                                                   QObject *parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , m_config(config)
    , m_target(target)
{
}

MakeDownloadReplaceListTaskSpecification::~MakeDownloadReplaceListTaskSpecification()
{
    // The worker writes m_lists.
    waitForWorkers();
}

ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunc()
{
    // The worker writes into m_lists, never into the caller's record, so a failed run leaves that
    // record as it was.
    return new MakeDownloadReplaceListFunc(m_config, &m_lists);
}

void MakeDownloadReplaceListTaskSpecification::handleRunResult(bool ok)
{
    // A result arriving after the task has left RUNNING state copies nothing.
    if (ok && m_State == RUNNING && m_target) {
        m_target->downloads = m_lists.downloads;
        m_target->replaces = m_lists.replaces;
        m_target->deletes = m_lists.deletes;
    }
    // The lists are in place before the base class handles the result.
    ASyncTaskSpecification::handleRunResult(ok);
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration *config, DownloadReplaceList *out)
    : m_config(config)
    , m_out(out)
{
}

MakeDownloadReplaceListFunc::~MakeDownloadReplaceListFunc() = default;

// The total is the denominator of the progress fraction.
int MakeDownloadReplaceListFunc::countEntries(QSettings &ini)
{
    int count = 0;
    const QStringList groups = ini.childGroups();
    for (const QString &group : groups) {
        ini.beginGroup(group);
        count += ini.allKeys().size();
        ini.endGroup();
    }
    return count;
}

bool MakeDownloadReplaceListFunc::run()
{
    // Each run starts empty; partial lists of a failing run stay here and are not copied out.
    m_out->clear();
    // An m_clientUpdate of 1 selects the client lists (step two); any other value the updater's.
    const bool client = m_config->m_clientUpdate == 1;
    const QString prodIni =
        m_config->m_tempDir + QLatin1Char('/') + IniDownloadTaskSpecification::descriptionName(*m_config);
    qDebug() << "prodIni" << prodIni;
    emit message(QStringLiteral("Compiling download and replace list for ")
                 + (client ? QStringLiteral("client") : QStringLiteral("updater")));

    QSettings ini(prodIni, QSettings::IniFormat);
    // A missing or unreadable description has no groups either, so it fails here as well.
    const int count = countEntries(ini);
    if (count == 0) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }

    int counter = 0;
    const QStringList groups = ini.childGroups();
    for (const QString &group : groups) {
        ini.beginGroup(group);
        // The group is left before returning, so a failure does not leave the settings inside it.
        const bool ok = compileGroup(ini, group, count, &counter);
        ini.endGroup();
        if (!ok)
            return false;
    }
    return true;
}

void MakeDownloadReplaceListFunc::invalidLine(const QString &group)
{
    emit message(QStringLiteral("Warning: product ini contains invalid line in section %1").arg(group));
}

QStringList MakeDownloadReplaceListFunc::fieldsOf(QSettings &ini, const QString &key)
{
    const QVariant value = ini.value(key);
    // A list of variants is a list all the same: a piece that starts with
    // "@" ("dir/icon,@2x.png") makes the ini reader return one.
    if (value.type() != QVariant::StringList && value.type() != QVariant::List)
        return value.toString().split(kFieldSeparator);
    // The ini reader splits a value at its unquoted commas and drops the
    // blanks around each piece, so "dir/a, b.txt" comes back as "dir/a" and
    // "b.txt". Only a value whose own text the pieces give back is taken;
    // any other gives no fields, an invalid line.
    if (!m_text)
        m_text.reset(new DescriptionText(DescriptionText::fromFile(ini.fileName())));
    // The lookup key is the full path, e.g. group "dir" and key "a.txt" give "dir/a.txt"; a null
    // text means the pieces do not rebuild the line.
    const QString text = m_text->listText(ini.group() + QLatin1Char('/') + key, value);
    if (text.isNull())
        return QStringList();
    return text.split(kFieldSeparator);
}

bool MakeDownloadReplaceListFunc::acceptName(const QString &baseDir, const QString &name, const QString &group)
{
    const ResolvedPath resolved = resolvePathInside(baseDir, name);
    if (resolved.ok)
        return true;
    qDebug() << "Skipping product ini line:" << resolved.error;
    invalidLine(group);
    return false;
}

bool MakeDownloadReplaceListFunc::compileGroup(QSettings &ini, const QString &group, int count, int *counter)
{
    const QString &tempDir = m_config->m_tempDir;
    const QString &installDir = m_config->m_installDir;
    const bool isDeleteGroup = group == kDeleteGroup;

    // The group names the remote sub-directory of its downloads.
    if (!isDeleteGroup && !acceptName(tempDir, group, group))
        return true;

    // Patch lines are split off so that the patch table exists before any file line is judged.
    QStringList fileKeys;
    QStringList patchKeys;
    const QStringList keys = ini.allKeys();
    for (const QString &key : keys) {
        if (key.endsWith(kPatchSuffix))
            patchKeys << key;
        else
            fileKeys << key;
    }

    // Fields of a patch line: patch checksum, patch size, source checksum, source size, install
    // path. Keyed by install path, so a later patch for the same path replaces an earlier one.
    PatchHash patches;
    for (const QString &key : qAsConst(patchKeys)) {
        const QStringList fields = fieldsOf(ini, key);
        // A malformed patch line aborts the whole run, while an unsafe path below only skips that
        // line.
        if (fields.size() != 5) {
            invalidLine(group);
            return false;
        }
        if (!acceptName(tempDir, key, group) || !acceptName(installDir, fields.at(4), group)
            || !acceptName(tempDir, fields.at(4), group))
            continue;
        PatchEntry patch;
        patch.section = group;
        patch.key = key;
        patch.patchChecksum = fields.at(0);
        patch.patchSize = sizeField(fields.at(1));
        patch.installPath = fields.at(4);
        patch.sourceChecksum = fields.at(2);
        patch.sourceSize = sizeField(fields.at(3));
        patches.insert(patch.installPath, patch);
    }

    if (isDeleteGroup) {
        compileDeletes(ini, fileKeys, count, counter);
        return true;
    }

    // Fields of a file line: download checksum and size, optionally followed by final checksum,
    // final size and target name.
    for (const QString &key : qAsConst(fileKeys)) {
        // Progress counts every line, including those later skipped or rejected.
        ++*counter;
        emit progress(double(*counter) / double(count));

        DownloadEntry download;
        download.section = group;
        download.name = key;
        ReplaceEntry replace;
        replace.section = group;
        replace.name = key;

        const QStringList fields = fieldsOf(ini, key);
        if (fields.size() != 2 && fields.size() != 5) {
            invalidLine(group);
            return false;
        }
        download.checksum = fields.at(0);
        download.size = sizeField(fields.at(1));
        if (fields.size() == 5) {
            replace.checksum = fields.at(2);
            replace.size = sizeField(fields.at(3));
            replace.target = fields.at(4);
        } else {
            // A plain file is installed as downloaded: its final digest is
            // the line's, so that the installed result can be checked too.
            replace.checksum = download.checksum;
            replace.size = download.size;
        }

        const QString installPath = replace.targetName();
        // The key must stay inside the temporary directory it is downloaded to, and the install
        // path inside both directories it is written to.
        if (!acceptName(tempDir, key, group) || !acceptName(installDir, installPath, group)
            || !acceptName(tempDir, installPath, group))
            continue;

        const QString installed = installDir + QLatin1Char('/') + installPath;
        // A step two that was killed during its replacements may have left
        // the installed version kept beside the path and new versions that
        // never took it; what comes back is checked by the path
        // rule again, as it was before that run.
        if (m_config->m_clientUpdate == 1) {
            // Order matters: staged leftovers go first, then unplaced new versions, and only then
            // are kept versions restored, so that what is checked afterwards is one file.
            removeStagedLeftovers(installed);
            removeUnplacedVersions(installed);
            const auto isFinal = [&] { return digestMatches(installed, replace.checksum); };
            if (InstalledFile::recoverKeptVersions(installed, isFinal)
                && !acceptName(installDir, installPath, group))
                continue;
        }
        // Measured after recovery, which may have put a kept version back in place.
        const bool installedExists = pathExists(installed);

        bool fetch = false;
        // Only lines with a target name can match a patch, since the table is keyed by install
        // path.
        const auto patch = patches.constFind(replace.target);
        // A patch applies only to the exact source it was made for: an installed file whose digest
        // equals the patch's source checksum gets the patch key, checksum and size downloaded
        // instead of the full file.
        if (replace.hasTargetName() && patch != patches.constEnd() && installedExists
            && digestMatches(installed, patch->sourceChecksum)) {
            replace.patchName = patch->key;
            download.name = patch->key;
            download.checksum = patch->patchChecksum;
            download.size = patch->patchSize;
            qDebug() << "Found patch for" << key << installed;
            fetch = true;
        } else if (!installedExists) {
            fetch = true;
        } else {
            // A five-field line is compared with its final digest, a two-field line with its
            // download digest, which for it is the same value.
            const QString &digest = replace.hasTargetName() ? replace.checksum : download.checksum;
            if (!digestMatches(installed, digest)) {
                fetch = true;
            } else if (m_config->m_clientUpdate != 1) {
                copyUpToDate(installed, installPath, digest);
            }
        }
        // An installed file already matching needs neither download nor replacement.
        if (!fetch)
            continue;

        // The replacement is queued even when its download is skipped below.
        m_out->replaces.append(replace);
        const QString local = tempDir + QLatin1Char('/') + download.name;
        // A file already in the temporary directory with the right digest is not downloaded again.
        if (QFileInfo(local).isFile() && digestMatches(local, download.checksum))
            continue;
        m_out->downloads.append(download);
        qDebug() << "Queueing download:" << key;
    }
    return true;
}

void MakeDownloadReplaceListFunc::compileDeletes(QSettings &ini, const QStringList &keys, int count, int *counter)
{
    const QString &installDir = m_config->m_installDir;
    for (const QString &key : keys) {
        ++*counter;
        emit progress(double(*counter) / double(count));
        // Delete paths are checked against the installation only; nothing of them is written to
        // the temporary directory.
        if (!acceptName(installDir, key, kDeleteGroup))
            continue;
        // A path that is already gone gives no entry.
        if (!pathExists(installDir + QLatin1Char('/') + key))
            continue;
        DeleteEntry entry;
        entry.path = key;
        // A value of "2" marks a recursive removal; any other value, including text that is not a
        // number, does not.
        entry.recursive = ini.value(key).toString().toInt() == 2;
        m_out->deletes.append(entry);
    }
}

void MakeDownloadReplaceListFunc::removeStagedLeftovers(const QString &installed)
{
    const QFileInfo info(installed);
    const QString dir = info.absolutePath();
    // The listing of a directory is made once and reused for every installed file in it.
    auto names = m_stagedNames.find(dir);
    if (names == m_stagedNames.end()) {
        // Hidden and system files are included, since staged leftovers may carry such attributes;
        // symbolic links are never listed.
        const QStringList hidden = QDir(dir).entryList(QStringList{StagedFile::leftoverNameFilter()},
                                                       QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
        names = m_stagedNames.insert(dir, hidden);
    }
    for (const QString &name : qAsConst(*names)) {
        // Only leftovers belonging to this installed file are removed, not those of its
        // neighbours.
        if (!StagedFile::isLeftoverOf(installed, name))
            continue;
        const QString leftover = dir + QLatin1Char('/') + name;
        const bool removed = QFile::remove(leftover);
        qDebug() << "Unfinished file removed:" << leftover << removed;
    }
}

void MakeDownloadReplaceListFunc::removeUnplacedVersions(const QString &installed)
{
    // A new version that was never renamed into place may be unfinished or
    // unchecked; the run fetches and writes it again.
    for (const QString &unplaced : InstalledFile::newVersionPaths(installed)) {
        // Each unplaced version may have staged leftovers of its own.
        removeStagedLeftovers(unplaced);
        const QFileInfo info(unplaced);
        // Only regular files are removed; a symbolic link or directory with such a name stays.
        if (!info.isFile() || info.isSymLink())
            continue;
        const bool removed = QFile::remove(unplaced);
        qDebug() << "Unplaced new file removed:" << unplaced << removed;
    }
}

void MakeDownloadReplaceListFunc::copyUpToDate(const QString &installedPath, const QString &installPath,
                                               const QString &digest)
{
    // Step one assembles a complete updater in the temporary directory, so
    // unchanged files are taken from the installation. A leftover of an
    // earlier run stays only when it is exactly the file described.
    const QString destination = m_config->m_tempDir + QLatin1Char('/') + installPath;
    const QString destinationDir = QFileInfo(destination).absolutePath();
    // The installed file may sit in sub-directories that the temporary directory does not have
    // yet.
    if (!QFileInfo::exists(destinationDir))
        QDir().mkpath(destinationDir);
    // QFile::copy does not overwrite an existing file, so a matching leftover stays and the copy
    // then reports false.
    if (pathExists(destination) && !digestMatches(destination, digest))
        QFile::remove(destination);
    const bool copied = QFile::copy(installedPath, destination);
    qDebug() << "Copying updater files:" << installedPath << "to" << destination << copied;
}

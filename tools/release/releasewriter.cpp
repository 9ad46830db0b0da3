/*
 * Writes one release version into the channel folder, built from a new tree and an optional old
 * tree. write() validates its settings and lists both trees. For each new file, makePayloads keeps
 * the smallest packed download and makePatch may add an ensemble patch against the old version;
 * collectDeletes then gathers the paths that the new tree dropped. Everything goes first into a
 * temporary folder inside the channel folder. Two INI descriptions are written there (the client
 * one with deletes, and the updater one with the updater's files only), each LZMA-packed and
 * signed. The folder is then renamed to the version number. Every failure records its message
 * through fail() and returns false.
 */
#include "releasewriter.h"

#include "lzmafile.h"
#include "patchgen.h"
#include "streams.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>

#include <fnmatch.h>
#include <zlib.h>

#include <algorithm>
#include <exception>

const char *const ReleaseWriter::CLIENT_DESCRIPTION = "vn3_client_linux_x86.ini";
const char *const ReleaseWriter::UPDATER_DESCRIPTION = "update_linux_x86.ini";

namespace {

// These suffixes are appended to a file's relative path to name its download.
const QString LZMA_SUFFIX = QStringLiteral("._lzma2_");
const QString GZIP_SUFFIX = QStringLiteral(".gz");
const QString PATCH_SUFFIX = QStringLiteral("._patch_");

// Returns lowercase hex, or an empty string when the file cannot be read; callers treat the empty
// string as an error.
QString sha512Hex(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha512);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

bool readBytes(const QString &path, vnpatchgen::Bytes *out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The buffer is sized to the file first; a short read returns false.
    out->resize(static_cast<size_t>(file.size()));
    return file.read(reinterpret_cast<char *>(out->data()), file.size()) == file.size();
}

bool writeBytes(const QString &path, const vnpatchgen::Bytes &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const qint64 n = static_cast<qint64>(bytes.size());
    // The flush surfaces a write error before the function reports success.
    return file.write(reinterpret_cast<const char *>(bytes.data()), n) == n && file.flush();
}

bool sameBytes(const QString &a, const QString &b)
{
    QFile fa(a), fb(b);
    // An unopenable file or a size mismatch counts as different without any reading, so makePatch
    // treats an unreadable pair as changed.
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        // The files are compared in matching 1 MiB chunks.
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

bool gzipFile(const QString &source, const QString &destination)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    gzFile out = gzopen(QFile::encodeName(destination).constData(), "wb9");
    if (!out)
        return false;
    bool ok = true;
    while (ok && !in.atEnd()) {
        const QByteArray chunk = in.read(1 << 20);
        // An empty chunk before the end of the file means a read error and stops the loop.
        ok = !chunk.isEmpty() && gzwrite(out, chunk.constData(), static_cast<unsigned>(chunk.size())) == chunk.size();
    }
    // gzclose runs even after a failed write, and both the close and the writes must succeed.
    return gzclose(out) == Z_OK && ok;
}

// The directive of an LZMA file container: the third varint of its header.
uint32_t containerDirective(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // Returns 0 when the file cannot be opened or its first 15 bytes do not hold three varints.
    const QByteArray head = file.read(15);
    vnpatch::ByteSource header(reinterpret_cast<const uint8_t *>(head.constData()), static_cast<size_t>(head.size()));
    uint32_t magic = 0, checksum = 0, directive = 0;
    if (!header.ReadVarUInt32(&magic) || !header.ReadVarUInt32(&checksum) || !header.ReadVarUInt32(&directive))
        return 0;
    return directive;
}

bool ensureParent(const QString &file)
{
    // mkpath also succeeds when the folder already exists.
    return QDir().mkpath(QFileInfo(file).absolutePath());
}

QString packedName(const QString &path, ReleaseWriter::PayloadKind kind)
{
    switch (kind) {
    case ReleaseWriter::GZIP:
        return path + GZIP_SUFFIX;
    case ReleaseWriter::LZMA_STORED:
    case ReleaseWriter::LZMA_EXECUTABLES:
        return path + LZMA_SUFFIX;
    default:
        // PLAIN and the patch kinds keep the installed path as the download name.
        return path;
    }
}

} // namespace

QString ReleaseWriter::kindName(PayloadKind kind)
{
    switch (kind) {
    case PLAIN:
        return QStringLiteral("plain");
    case GZIP:
        return QStringLiteral("gzip");
    case LZMA_STORED:
        return QStringLiteral("lzma");
    case LZMA_EXECUTABLES:
        return QStringLiteral("lzma-exe");
    case ELEMENT_PATCH:
        return QStringLiteral("patch-elements");
    case ZERO_ELEMENT_PATCH:
        return QStringLiteral("patch");
    }
    return QString();
}

QString ReleaseWriter::versionDir() const
{
    // For example, channel folder /srv/stable and version 12 give /srv/stable/12.
    return QDir(m_channelDir).filePath(QString::number(m_version));
}

bool ReleaseWriter::fail(const QString &error)
{
    // Always returns false, so callers can write `return fail(...)`.
    m_error = error;
    return false;
}

bool ReleaseWriter::listTree(const QString &root, QStringList *files, QStringList *dirs)
{
    const QDir base(root);
    // Hidden and system entries are listed so that the checks below see every entry.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(info.filePath());
        // The user's settings and the session record beside the program: a
        // release neither ships nor deletes them.
        if (relative == QLatin1String("update.ini"))
            continue;
        if (info.isSymLink())
            return fail(QStringLiteral("%1 is a symbolic link, which a release cannot describe").arg(info.filePath()));
        // What a product description line cannot carry: the field separator,
        // a backslash (which the updater refuses in a path), and a name that
        // reads as a patch line.
        if (relative.contains(QLatin1String("::")) || relative.contains(QLatin1Char('\\')) ||
            (info.isFile() && relative.endsWith(QLatin1String("_patch_"))))
            return fail(QStringLiteral("%1: a product description cannot name this path").arg(info.filePath()));
        if (info.isDir())
            dirs->append(relative);
        else if (info.isFile())
            files->append(relative);
        else
            return fail(QStringLiteral("%1 is not a regular file").arg(info.filePath()));
    }
    // Sorting gives a stable order for the payloads and the description lines.
    std::sort(files->begin(), files->end());
    std::sort(dirs->begin(), dirs->end());
    return true;
}

ReleaseWriter::PackRule ReleaseWriter::packRuleFor(const QString &path) const
{
    const QByteArray name = path.toUtf8();
    // The first matching rule wins. With flags 0, fnmatch's `*` also matches `/`. A path that
    // matches no rule gets PACK_SMALLEST.
    for (const PackRuleEntry &entry : m_packRules) {
        if (fnmatch(entry.pattern.toUtf8().constData(), name.constData(), 0) == 0)
            return entry.rule;
    }
    return PACK_SMALLEST;
}

bool ReleaseWriter::makePayloads(const QString &stagingSection, const QString &path, FileRecord *record)
{
    const QString source = QDir(m_newTree).filePath(path);
    record->path = path;
    record->size = QFileInfo(source).size();
    record->checksum = sha512Hex(source);
    // An unreadable source shows up as an empty checksum.
    if (record->checksum.isEmpty())
        return fail(QStringLiteral("cannot read %1").arg(source));

    // The container format cannot hold an empty file, and nothing packs
    // smaller than no bytes.
    if (record->size == 0)
        return makePacked(stagingSection, {PLAIN}, record);
    switch (packRuleFor(path)) {
    case PACK_PLAIN:
        return makePacked(stagingSection, {PLAIN}, record);
    case PACK_GZIP:
        return makePacked(stagingSection, {GZIP}, record);
    case PACK_LZMA:
        return makePacked(stagingSection, {LZMA_STORED}, record);
    case PACK_SMALLEST:
        break;
    }
    // All three forms are written, and only the smallest is kept.
    return makePacked(stagingSection, {PLAIN, GZIP, LZMA_STORED}, record);
}

bool ReleaseWriter::makePacked(const QString &stagingSection, const QList<PayloadKind> &candidates,
                               FileRecord *record)
{
    const QString source = QDir(m_newTree).filePath(record->path);
    bool have = false;
    // Each candidate is written in turn and compared by size. A strict `<` keeps the earlier
    // candidate on a tie: plain 1000, gzip 400, LZMA 400 keeps gzip.
    for (PayloadKind kind : candidates) {
        const QString out = QDir(stagingSection).filePath(packedName(record->path, kind));
        // An existing output means another file's download, or a file in the tree, already has
        // this name.
        if (QFileInfo::exists(out))
            return fail(QStringLiteral("the download %1 would take the name of another file")
                            .arg(packedName(record->path, kind)));
        if (!ensureParent(out))
            return fail(QStringLiteral("cannot create the folder of %1").arg(out));
        bool ok = false;
        if (kind == PLAIN)
            ok = QFile::copy(source, out);
        else if (kind == GZIP)
            ok = gzipFile(source, out);
        else
            ok = vnpatch::CompressLzmaFile(QFile::encodeName(source).toStdString(), QFile::encodeName(out).toStdString(),
                                           true);
        if (!ok)
            return fail(QStringLiteral("cannot write the %1 payload of %2").arg(kindName(kind), record->path));
        // When the LZMA container reports preprocessed contents, the kind becomes
        // LZMA_EXECUTABLES; the download name is the same for both kinds.
        if (kind == LZMA_STORED && containerDirective(out) == vnpatch::kLzmaFilePreprocessed)
            kind = LZMA_EXECUTABLES;
        const qint64 size = QFileInfo(out).size();
        if (!have || size < record->packedSize) {
            // The previous best download is deleted once a smaller one replaces it.
            if (have)
                QFile::remove(QDir(stagingSection).filePath(record->packedName));
            record->packedKind = kind;
            record->packedName = packedName(record->path, kind);
            record->packedSize = size;
            have = true;
        } else {
            QFile::remove(out);
        }
    }
    return true;
}

bool ReleaseWriter::makePatch(const QString &stagingSection, const QString &path, FileRecord *record)
{
    const QString oldPath = QDir(m_oldTree).filePath(path);
    const QString newPath = QDir(m_newTree).filePath(path);
    const QFileInfo oldInfo(oldPath);
    // With no old tree or no old file at this path, there is no patch and `changed` keeps its
    // default.
    if (m_oldTree.isEmpty() || !oldInfo.isFile())
        return true;
    record->changed = !sameBytes(oldPath, newPath);
    // Patches are skipped for unchanged files, when patches are off, when either version is empty,
    // and when either version exceeds m_maxPatched.
    if (!record->changed || !m_patches || oldInfo.size() == 0 || record->size == 0 ||
        oldInfo.size() > m_maxPatched || record->size > m_maxPatched)
        return true;

    vnpatchgen::Bytes oldBytes, newBytes;
    if (!readBytes(oldPath, &oldBytes) || !readBytes(newPath, &newBytes))
        return fail(QStringLiteral("cannot read the two versions of %1").arg(path));

    vnpatchgen::Bytes elementPatch, zeroPatch;
    // An element patch is tried only when paired executables exist, while the zero-element patch
    // is always tried. Exceptions from the patch writer become a failure of this file.
    try {
        const auto pairs = vnpatchgen::findElementPairs(oldBytes, newBytes);
        if (!pairs.empty())
            elementPatch = vnpatchgen::makeEnsemblePatch(oldBytes, newBytes, pairs);
        zeroPatch = vnpatchgen::makeEnsemblePatch(oldBytes, newBytes, {});
    } catch (const std::exception &e) {
        return fail(QStringLiteral("cannot make a patch for %1: %2").arg(path, QString::fromUtf8(e.what())));
    }
    if (!elementPatch.empty())
        record->elementPatchSize = static_cast<qint64>(elementPatch.size());
    if (!zeroPatch.empty())
        record->zeroElementPatchSize = static_cast<qint64>(zeroPatch.size());

    // On a tie in size, the element patch wins.
    const bool elementsWin = !elementPatch.empty() && (zeroPatch.empty() || elementPatch.size() <= zeroPatch.size());
    const vnpatchgen::Bytes &best = elementsWin ? elementPatch : zeroPatch;
    // A patch is kept only when it is strictly smaller than the packed download.
    if (best.empty() || static_cast<qint64>(best.size()) >= record->packedSize)
        return true;

    // A patch line only ever goes with a packed line: a file shipped plain
    // needs a packed form for clients whose old file differs.
    if (record->packedKind == PLAIN) {
        // The plain copy is removed, and makePacked rewrites the packed fields with the smaller of
        // gzip and LZMA.
        QFile::remove(QDir(stagingSection).filePath(record->packedName));
        if (!makePacked(stagingSection, {GZIP, LZMA_STORED}, record))
            return false;
    }

    if (QFileInfo::exists(QDir(stagingSection).filePath(path + PATCH_SUFFIX)))
        return fail(QStringLiteral("the download %1 would take the name of another file").arg(path + PATCH_SUFFIX));
    record->patchKind = elementsWin ? ELEMENT_PATCH : ZERO_ELEMENT_PATCH;
    record->patchName = path + PATCH_SUFFIX;
    record->patchSize = static_cast<qint64>(best.size());
    if (!writeBytes(QDir(stagingSection).filePath(record->patchName), best))
        return fail(QStringLiteral("cannot write the patch of %1").arg(path));
    return true;
}

void ReleaseWriter::collectDeletes(const QStringList &oldFiles, const QStringList &oldDirs,
                                   const QStringList &newFiles, const QStringList &newDirs)
{
    const QSet<QString> keptFiles(newFiles.begin(), newFiles.end());
    const QSet<QString> keptDirs(newDirs.begin(), newDirs.end());
    QSet<QString> seen;
    // The `seen` set keeps each path to a single delete line.
    auto add = [&](const QString &path, bool recursive) {
        if (!seen.contains(path)) {
            seen.insert(path);
            m_deletes.append({path, recursive});
        }
    };
    // The uppermost folder that the new tree lacks goes as a whole; what
    // lies below it needs no line of its own.
    auto goneAncestor = [&](const QString &path) {
        // Only proper ancestors are checked. Example: for "a/b/c.txt" with "a" kept and "a/b"
        // gone, the result is "a/b".
        const QStringList parts = path.split(QLatin1Char('/'));
        QString prefix;
        for (int i = 0; i + 1 < parts.size(); ++i) {
            prefix = prefix.isEmpty() ? parts[i] : prefix + QLatin1Char('/') + parts[i];
            if (!keptDirs.contains(prefix))
                return prefix;
        }
        return QString();
    };
    for (const QString &dir : oldDirs) {
        if (keptDirs.contains(dir))
            continue;
        const QString ancestor = goneAncestor(dir);
        // A gone folder produces one recursive line, either for itself or for its highest gone
        // ancestor.
        add(ancestor.isEmpty() ? dir : ancestor, true);
    }
    for (const QString &file : oldFiles) {
        if (keptFiles.contains(file))
            continue;
        const QString ancestor = goneAncestor(file);
        // A file under a kept folder gets a non-recursive line of its own.
        if (ancestor.isEmpty())
            add(file, false);
        else
            add(ancestor, true);
    }
    std::sort(m_deletes.begin(), m_deletes.end(),
              [](const DeleteRecord &a, const DeleteRecord &b) { return a.path < b.path; });
}

bool ReleaseWriter::writeDescription(const QString &stagingDir, const QString &name, const QList<FileRecord> &files,
                                     bool withDeletes)
{
    const QString path = QDir(stagingDir).filePath(name);
    {
        // The settings object is scoped so that it is synced and closed before the description is
        // packed and signed.
        QSettings ini(path, QSettings::IniFormat);
        ini.beginGroup(m_section);
        for (const FileRecord &f : files) {
            const QString finalFields = f.checksum + QLatin1String("::") + QString::number(f.size);
            if (f.packedKind == PLAIN) {
                // A plain file's key is its path, and its value is just the final checksum and
                // size.
                ini.setValue(f.packedName, finalFields);
            } else {
                const QString packed = sha512Hex(QDir(stagingDir).filePath(m_section + QLatin1Char('/') + f.packedName));
                // A packed line holds the packed hash, the packed size, the final hash and size,
                // and the installed path.
                ini.setValue(f.packedName, packed + QLatin1String("::") + QString::number(f.packedSize) +
                                               QLatin1String("::") + finalFields + QLatin1String("::") + f.path);
            }
            if (f.hasPatch()) {
                const QString patch = sha512Hex(QDir(stagingDir).filePath(m_section + QLatin1Char('/') + f.patchName));
                const QString old = QDir(m_oldTree).filePath(f.path);
                // A patch line also carries the old file's hash and size, which identify the
                // version that the patch applies to.
                ini.setValue(f.patchName, patch + QLatin1String("::") + QString::number(f.patchSize) +
                                              QLatin1String("::") + sha512Hex(old) + QLatin1String("::") +
                                              QString::number(QFileInfo(old).size()) + QLatin1String("::") + f.path);
            }
        }
        ini.endGroup();
        // Delete lines go only to the client description: 2 marks a recursive delete and 1 a
        // single entry.
        if (withDeletes && !m_deletes.isEmpty()) {
            ini.beginGroup(QStringLiteral("delete"));
            for (const DeleteRecord &d : m_deletes)
                ini.setValue(d.path, d.recursive ? 2 : 1);
            ini.endGroup();
        }
        ini.sync();
        // The status is read after sync, so write errors are caught here.
        if (ini.status() != QSettings::NoError)
            return fail(QStringLiteral("cannot write %1").arg(path));
    }
    // The packed copy sits beside the plain description, and the signer works on the plain one.
    const QString packed = path + LZMA_SUFFIX;
    if (!vnpatch::CompressLzmaFile(QFile::encodeName(path).toStdString(), QFile::encodeName(packed).toStdString(),
                                   false))
        return fail(QStringLiteral("cannot pack %1").arg(path));
    QString error;
    if (!m_signer(path, &error))
        return fail(QStringLiteral("cannot sign %1: %2").arg(path, error));
    // The signer must leave a .sig file next to the description.
    if (!QFileInfo(path + QLatin1String(".sig")).isFile())
        return fail(QStringLiteral("signing %1 made no signature file").arg(path));
    return true;
}

bool ReleaseWriter::write()
{
    // The results of an earlier run are cleared, so one writer can run again.
    m_error.clear();
    m_files.clear();
    m_deletes.clear();
    m_resolvedUpdaterFiles.clear();

    // Relative paths would read relative to the trees themselves.
    for (QString *dir : {&m_oldTree, &m_newTree, &m_channelDir}) {
        if (!dir->isEmpty())
            *dir = QFileInfo(*dir).absoluteFilePath();
    }
    if (m_version < 0)
        return fail(QStringLiteral("no version number"));
    if (!m_signer)
        return fail(QStringLiteral("no signing key"));
    // The section name becomes both the INI group and the staging folder, so "delete" and slashes
    // are refused.
    if (m_section.isEmpty() || m_section == QLatin1String("delete") || m_section.contains(QLatin1Char('/')))
        return fail(QStringLiteral("unusable section name %1").arg(m_section));
    if (!QFileInfo(m_newTree).isDir())
        return fail(QStringLiteral("new tree %1 is not a folder").arg(m_newTree));
    if (!m_oldTree.isEmpty() && !QFileInfo(m_oldTree).isDir())
        return fail(QStringLiteral("old tree %1 is not a folder").arg(m_oldTree));
    // An existing version folder is never overwritten.
    if (QFileInfo::exists(versionDir()))
        return fail(QStringLiteral("%1 exists already").arg(versionDir()));
    if (!QDir().mkpath(m_channelDir))
        return fail(QStringLiteral("cannot create %1").arg(m_channelDir));

    QStringList newFiles, newDirs, oldFiles, oldDirs;
    if (!listTree(m_newTree, &newFiles, &newDirs))
        return false;
    if (!m_oldTree.isEmpty() && !listTree(m_oldTree, &oldFiles, &oldDirs))
        return false;
    if (newFiles.isEmpty())
        return fail(QStringLiteral("new tree %1 holds no files").arg(m_newTree));
    const QSet<QString> newFileSet(newFiles.begin(), newFiles.end());
    const QSet<QString> newDirSet(newDirs.begin(), newDirs.end());
    // A path that is a file in one tree and a folder in the other is rejected.
    for (const QString &f : oldFiles) {
        if (newDirSet.contains(f))
            return fail(QStringLiteral("%1 is a file in the old tree and a folder in the new one").arg(f));
    }
    for (const QString &d : oldDirs) {
        if (newFileSet.contains(d))
            return fail(QStringLiteral("%1 is a folder in the old tree and a file in the new one").arg(d));
    }

    m_resolvedUpdaterFiles = m_updaterFiles;
    // Without an explicit list, the updater files are "update" and any translations/update_*.qm.
    if (m_resolvedUpdaterFiles.isEmpty()) {
        for (const QString &f : newFiles) {
            if (f == QLatin1String("update") ||
                QDir::match(QStringLiteral("translations/update_*.qm"), f))
                m_resolvedUpdaterFiles.append(f);
        }
    }
    for (const QString &f : m_resolvedUpdaterFiles) {
        if (!newFileSet.contains(f))
            return fail(QStringLiteral("updater file %1 is not in the new tree").arg(f));
    }

    // Staging inside the channel folder keeps the final rename within one folder tree. Until
    // setAutoRemove(false), every failure return deletes the staging folder.
    QTemporaryDir staging(QDir(m_channelDir).filePath(QStringLiteral(".vnrelease-XXXXXX")));
    if (!staging.isValid())
        return fail(QStringLiteral("cannot create a temporary folder in %1").arg(m_channelDir));
    const QString stagingSection = QDir(staging.path()).filePath(m_section);

    // Payloads and patches are made per file, in sorted path order; the first failure aborts the
    // run.
    for (const QString &path : newFiles) {
        FileRecord record;
        if (!makePayloads(stagingSection, path, &record) || !makePatch(stagingSection, path, &record))
            return false;
        m_files.append(record);
    }
    collectDeletes(oldFiles, oldDirs, newFiles, newDirs);

    // Downloads and installed files share the temporary folder of a run, so
    // no download may take the name of another file.
    QSet<QString> names(newFiles.begin(), newFiles.end());
    for (const FileRecord &f : m_files) {
        for (const QString &name : {f.packedName, f.patchName}) {
            if (name.isEmpty() || name == f.path)
                continue;
            if (names.contains(name))
                return fail(QStringLiteral("the download %1 would take the name of another file").arg(name));
            names.insert(name);
        }
    }

    QList<FileRecord> updater;
    for (const FileRecord &f : m_files) {
        if (m_resolvedUpdaterFiles.contains(f.path))
            updater.append(f);
    }
    // The client description gets every file plus the deletes, and the updater description gets
    // only the updater's files.
    if (!writeDescription(staging.path(), QString::fromLatin1(CLIENT_DESCRIPTION), m_files, true) ||
        !writeDescription(staging.path(), QString::fromLatin1(UPDATER_DESCRIPTION), updater, false))
        return false;

    if (!QDir().rename(staging.path(), versionDir()))
        return fail(QStringLiteral("cannot rename %1 to %2").arg(staging.path(), versionDir()));
    // Auto-removal is turned off only after the rename, so the published folder is not deleted.
    staging.setAutoRemove(false);
    // QTemporaryDir makes its folder private; the release is served to others.
    QFile::setPermissions(versionDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                            QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    return true;
}

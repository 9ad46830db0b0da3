#include "installedfile.h"

#include "pathresolver.h"
#include "stagedfile.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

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

// The longest file name the Linux file systems take, in bytes.
const int kNameMax = 255;
// Hexadecimal digits of the name's digest that a shortened name carries, so
// that long names which start alike still get side names of their own: the
// recovery takes every name of the pattern for the path's.
const int kDigestDigits = 16;

// Bytes of path's name that its side names may keep as they are: room for
// the longer suffix and the highest number.
int plainNameRoom()
{
    const int numberRoom = 1 + QString::number(InstalledFile::kMaxSideNames - 1).size();
    return kNameMax - QFile::encodeName(kKeptSuffix).size() - numberRoom;
}

// path with suffix added to its name. A name too long for the result to
// keep room bytes of it keeps its start and gets its digest in place of the
// rest, the same for every call.
QString fittedPath(const QString &path, const QString &suffix, int room)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    const QByteArray nativeName = QFile::encodeName(name);
    if (nativeName.size() <= room)
        return path + suffix;
    const QByteArray digest =
        QCryptographicHash::hash(nativeName, QCryptographicHash::Sha256).toHex().left(kDigestDigits);
    const QByteArray kept = leadingCharacters(nativeName, room - 1 - kDigestDigits);
    return path.left(slash + 1) + QFile::decodeName(kept) + QLatin1Char('~') + QString::fromLatin1(digest) + suffix;
}

// The first of path's side names with the given suffix, made so that every
// numbered side name fits too. Empty when path holds a NUL, which the
// system calls would take for its end and so act on another path.
QString sideName(const QString &path, const QString &suffix)
{
    QByteArray native;
    if (!nativePath(path, &native))
        return QString();
    return fittedPath(path, suffix, plainNameRoom());
}

// Of base, base.1, base.2 and so on up to the bound, those taken now, in
// order up to the first free one, which goes to free (left empty when all
// are taken). Numbered names only appear when the one before was taken.
QStringList takenNames(const QString &base, QString *free)
{
    QStringList taken;
    free->clear();
    if (base.isEmpty())
        return taken;
    for (int n = 0; n < InstalledFile::kMaxSideNames; ++n) {
        const QString name = n == 0 ? base : base + QLatin1Char('.') + QString::number(n);
        if (!pathExists(name)) {
            *free = name;
            break;
        }
        taken << name;
    }
    return taken;
}

QString freeSideName(const QString &path, const QString &suffix)
{
    QString free;
    takenNames(sideName(path, suffix), &free);
    if (free.isEmpty())
        qDebug() << "No free name beside" << path << "for" << suffix;
    return free;
}

} // namespace

namespace InstalledFile {

QString withSuffix(const QString &path, const QString &suffix)
{
    return fittedPath(path, suffix, kNameMax - QFile::encodeName(suffix).size());
}

QString keptVersionPath(const QString &path)
{
    return freeSideName(path, kKeptSuffix);
}

QString newVersionPath(const QString &path)
{
    return freeSideName(path, kNewSuffix);
}

QStringList newVersionPaths(const QString &path)
{
    // The first free name is listed too, for what a writer that was killed
    // before creating it left under a temporary name.
    QString free;
    QStringList names = takenNames(sideName(path, kNewSuffix), &free);
    if (!free.isEmpty())
        names << free;
    return names;
}

QString noFreeNameText(const QString &path)
{
    return QStringLiteral("Could not find a free name beside '%1'").arg(path);
}

bool removeKeptVersion(const QString &kept)
{
    const QFileInfo info(kept);
    if (info.isDir() && !info.isSymLink())
        return QDir(kept).removeRecursively();
    return QFile::remove(kept);
}

bool recoverKeptVersions(const QString &path, const std::function<bool()> &isFinal)
{
    // The first name is the version that was installed; numbered ones only
    // appear when that name was taken.
    const QString base = sideName(path, kKeptSuffix);
    if (base.isEmpty() || !pathExists(base))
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
    QString free;
    const QStringList kept = takenNames(base, &free);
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
    for (const QString &version : kept) {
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

bool isExecutableName(const QString &path)
{
    const QFileInfo info(path);
    return s_executableNames.contains(info.fileName()) || s_librarySuffixes.contains(info.completeSuffix());
}

void setExecutablePermissions(const QString &file, const QString &name)
{
    if (!isExecutableName(name))
        return;
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

} // namespace InstalledFile

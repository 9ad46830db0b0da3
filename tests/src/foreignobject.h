#pragma once

// What another local user can leave under a name that the updater uses in
// a shared directory: made by root, then given to "nobody".

#include <QFile>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

namespace vntest {

constexpr uid_t kNobody = 65534;

enum class ForeignKind { RegularFile, BrokenLink, LinkToFile, Fifo, Directory };

inline const char *foreignKindName(ForeignKind kind)
{
    switch (kind) {
    case ForeignKind::RegularFile:
        return "RegularFile";
    case ForeignKind::BrokenLink:
        return "BrokenLink";
    case ForeignKind::LinkToFile:
        return "LinkToFile";
    case ForeignKind::Fifo:
        return "Fifo";
    case ForeignKind::Directory:
        return "Directory";
    }
    return "?";
}

inline mode_t foreignKindType(ForeignKind kind)
{
    switch (kind) {
    case ForeignKind::RegularFile:
        return S_IFREG;
    case ForeignKind::BrokenLink:
    case ForeignKind::LinkToFile:
        return S_IFLNK;
    case ForeignKind::Fifo:
        return S_IFIFO;
    case ForeignKind::Directory:
        return S_IFDIR;
    }
    return 0;
}

// Puts an object of that kind at path, owned by nobody (a link itself, and
// the file it points to, beside it). Needs root; false on any failure.
inline bool plantForeignObject(ForeignKind kind, const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const QByteArray target = name + ".target";
    bool made = false;
    switch (kind) {
    case ForeignKind::RegularFile: {
        QFile file(path);
        made = file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.write("12345\nhost\napp\n") > 0;
        break;
    }
    case ForeignKind::BrokenLink:
        made = ::symlink(target.constData(), name.constData()) == 0;
        break;
    case ForeignKind::LinkToFile: {
        QFile file(QFile::decodeName(target));
        made = file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.write("x") == 1
            && ::lchown(target.constData(), kNobody, kNobody) == 0
            && ::symlink(target.constData(), name.constData()) == 0;
        break;
    }
    case ForeignKind::Fifo:
        made = ::mkfifo(name.constData(), 0666) == 0;
        break;
    case ForeignKind::Directory:
        made = ::mkdir(name.constData(), 0777) == 0;
        break;
    }
    return made && ::lchown(name.constData(), kNobody, kNobody) == 0;
}

// Whether path still holds nobody's object of that kind, untouched.
inline bool holdsForeignObject(ForeignKind kind, const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0
        && (status.st_mode & S_IFMT) == foreignKindType(kind) && status.st_uid == kNobody;
}

} // namespace vntest

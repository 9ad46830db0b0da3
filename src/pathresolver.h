#pragma once

#include <QString>

// The outcome of placing a relative name below a base directory: the joined
// path when the name is acceptable, otherwise a user-facing text that names
// the refused name.
struct ResolvedPath {
    bool ok = false;
    QString path;
    QString error;
};

// name: a relative name decoded from a product description or session record.
// Refuses an empty or absolute name, a backslash, a control character (NUL
// included: a system call would end the path there), an empty, "." or ".."
// component, and a name that leads outside baseDir once the links on its
// way are followed (also a dangling last link). path is baseDir joined with
// name, not the link-resolved form, so that an operation on it acts on a
// link itself rather than on what it points to.
ResolvedPath resolvePathInside(const QString &baseDir, const QString &name);

// True when anything, a dangling link included, is at path. False for a
// path holding a NUL, which names nothing: judged as given, it would be cut
// to a shorter path that may well exist.
bool pathExists(const QString &path);

// The bytes of path for a system call; false, and nothing is written, when
// the path holds a NUL, where the call would see the end of a shorter path.
bool nativePath(const QString &path, QByteArray *native);

#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The names beside an installed file that its replacement uses, and the
// permissions the file gets by its name. The replacement and the placement
// of the new version share them; the recovery after a killed run finds the
// names again with the same rules.
//
// Beside path lie at most two kinds of name: its kept installed version
// ("<name>.vn3-kept") and its new version ("<name>.vn3-new"), each numbered
// (".1", ".2", ...) only when the name before was taken. When path's name
// is too long for those to fit the file system's name limit, they are made
// from a shortened name instead, the same for every call.
namespace InstalledFile {

// How many names of one kind the search tries beside one path. A run leaves
// at most one name of each kind per file, and the next run clears them, so
// even a long chain of killed runs stays far below this; names beyond it
// are taken by something else. The bound keeps the search finite whatever
// the directory holds.
constexpr int kMaxSideNames = 100;

// Where the installed version at path is kept while the replacement of
// path may still be undone: a name beside it that is free now. Empty when
// every name within the bound is taken or path cannot be handed to the
// file system (it holds a NUL).
QString keptVersionPath(const QString &path);
// Where the new version of path is written and checked before it takes
// path's place: a name beside it that is free now. Empty as above.
QString newVersionPath(const QString &path);
// The names newVersionPath may have given path's new version, for
// clearing what a killed run left: those taken now and the first free one.
QStringList newVersionPaths(const QString &path);
// The message for a replacement of path that found no name beside it.
QString noFreeNameText(const QString &path);

// Removes a kept version: a file or a link itself, a directory with
// everything below it (links inside are removed, never followed).
bool removeKeptVersion(const QString &kept);
// Mends what a replacement of path that was killed midway left: the
// installed version kept beside it is dropped when path holds the finished
// new file (isFinal, asked only then, tells), and otherwise comes back in
// place of what is there, by one rename. True when a version was put back.
bool recoverKeptVersions(const QString &path, const std::function<bool()> &isFinal);

// Whether a file installed under the name of path is made executable: its
// name is one of the executables' or its complete suffix one of the
// libraries'.
bool isExecutableName(const QString &path);
// Makes file executable when the name it is installed under says so.
void setExecutablePermissions(const QString &file, const QString &name);

} // namespace InstalledFile

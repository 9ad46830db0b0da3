#pragma once

#include <QHash>
#include <QList>
#include <QString>

// The three lists compiled from a product description against the installed
// files. Records are plain values; Qt's implicit sharing makes copies cheap.

// One file to fetch into the temporary directory.
struct DownloadEntry
{
    QString section;  // group of the line: the remote sub-directory
    QString name;     // name below the section and below the temporary directory
    QString checksum; // SHA-512 of the download in hexadecimal; may be empty
    quint64 size = 0; // expected size of the download in bytes
};

// One file to put in place.
struct ReplaceEntry
{
    QString section;   // group of the line
    QString name;      // key of the file line: the packed or plain download
    QString checksum;  // SHA-512 of the final file (for a plain file, the download's)
    quint64 size = 0;  // size of the final file
    QString target;    // install path of the final file; empty for a plain file
    QString patchName; // key of the patch line when the file is made by patching

    bool hasTargetName() const { return !target.isEmpty(); }
    bool hasPatch() const { return !patchName.isEmpty(); }
    // The file's install path.
    QString targetName() const { return target.isEmpty() ? name : target; }
};

// One install path to remove after the update.
struct DeleteEntry
{
    QString path;           // install path, the key of the "delete" line
    bool recursive = false; // the line's value was 2
};

struct DownloadReplaceList
{
    QList<DownloadEntry> downloads;
    QList<ReplaceEntry> replaces;
    QList<DeleteEntry> deletes;

    void clear()
    {
        downloads.clear();
        replaces.clear();
        deletes.clear();
    }
};

// One patch line, kept only while its group is compiled.
struct PatchEntry
{
    QString section;
    QString key;
    QString patchChecksum;
    quint64 patchSize = 0;
    QString installPath;
    QString sourceChecksum;
    quint64 sourceSize = 0;
};

// The patches of one group by install path; a later line replaces an earlier.
using PatchHash = QHash<QString, PatchEntry>;

// Writes one channel's version folder from an old and a new install tree:
// the payloads of every file, the client's and the updater's product
// descriptions, each packed as an LZMA file container and signed.
//
//   <channel>/<version>/vn3_client_linux_x86.ini{,._lzma2_,.sig}
//   <channel>/<version>/update_linux_x86.ini{,._lzma2_,.sig}
//   <channel>/<version>/<section>/<payloads>
//
// Each file of the new tree becomes a plain line (the file as it is) or a
// packed line (gzip stream or LZMA container). A file that changed since the
// old tree may get a patch line beside its packed line, when an ensemble
// patch (with or without elements) is smaller than the packed file. Paths of
// the old tree that the new one lacks go to the client's "delete" group.
// "update.ini" at the top of either tree (the user's settings and session
// record) is left out of both.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <limits>

class ReleaseWriter
{
public:
    enum PayloadKind {
        PLAIN,
        GZIP,
        LZMA_STORED,      // container directive 1
        LZMA_EXECUTABLES, // container directive 2
        ELEMENT_PATCH,    // ensemble patch through the executables' elements
        ZERO_ELEMENT_PATCH,
    };

    // How a file of the new tree is packed when no patch replaces the download.
    enum PackRule {
        PACK_SMALLEST, // the smallest of plain, gzip and LZMA container
        PACK_PLAIN,
        PACK_GZIP,
        PACK_LZMA,
    };

    // What was written for one file of the new tree.
    struct FileRecord
    {
        QString path;          // install path
        QString checksum;      // SHA-512 of the new file
        qint64 size = 0;
        PayloadKind packedKind = PLAIN;
        QString packedName;    // the plain or packed download below the section
        qint64 packedSize = 0;
        bool changed = false;  // present in the old tree with other bytes
        qint64 elementPatchSize = -1;     // -1: not made (unchanged, new, or no elements)
        qint64 zeroElementPatchSize = -1; // -1: not made
        PayloadKind patchKind = PLAIN;    // ELEMENT_PATCH or ZERO_ELEMENT_PATCH when patchName is set
        QString patchName;                // empty when the packed download is cheaper
        qint64 patchSize = 0;

        bool hasPatch() const { return !patchName.isEmpty(); }
        // What a client holding the old file downloads.
        qint64 downloadSize() const { return hasPatch() ? patchSize : packedSize; }
    };

    struct DeleteRecord
    {
        QString path;
        bool recursive = false;
    };

    // Makes `file` + ".sig" beside the file; false with a reason otherwise.
    using Signer = std::function<bool(const QString &file, QString *error)>;

    static const char *const CLIENT_DESCRIPTION; // "vn3_client_linux_x86.ini"
    static const char *const UPDATER_DESCRIPTION; // "update_linux_x86.ini"

    void setOldTree(const QString &dir) { m_oldTree = dir; }
    void setNewTree(const QString &dir) { m_newTree = dir; }
    void setChannelDir(const QString &dir) { m_channelDir = dir; }
    void setVersion(int version) { m_version = version; }
    void setSection(const QString &section) { m_section = section; }
    // Install paths (in the new tree) of the updater's own files. Empty: the
    // file "update" and the "translations/update_*.qm" of the new tree.
    void setUpdaterFiles(const QStringList &paths) { m_updaterFiles = paths; }
    // The first rule whose shell pattern (fnmatch, "*" also matches "/")
    // matches an install path decides how that file is packed; otherwise
    // PACK_SMALLEST.
    void addPackRule(const QString &pattern, PackRule rule) { m_packRules.append({pattern, rule}); }
    void setPatchesEnabled(bool enabled) { m_patches = enabled; }
    // Files larger than this (old or new version) get no patch: making one
    // holds both versions in memory and takes time that grows with them.
    // The patch formats count in 32 bits, which bounds the default.
    void setMaxPatchedFileSize(qint64 bytes) { m_maxPatched = bytes; }
    void setSigner(const Signer &signer) { m_signer = signer; }

    // Writes the version folder, through a temporary folder beside it that is
    // renamed into place once complete. An existing version folder is never
    // written over. False with errorString() on failure; nothing is left.
    bool write();

    QString errorString() const { return m_error; }
    QString versionDir() const;
    const QList<FileRecord> &files() const { return m_files; }
    const QList<DeleteRecord> &deletes() const { return m_deletes; }
    QStringList updaterFiles() const { return m_resolvedUpdaterFiles; }

    static QString kindName(PayloadKind kind);

private:
    struct PackRuleEntry
    {
        QString pattern;
        PackRule rule;
    };

    bool fail(const QString &error);
    bool listTree(const QString &root, QStringList *files, QStringList *dirs);
    PackRule packRuleFor(const QString &path) const;
    bool makePayloads(const QString &stagingSection, const QString &path, FileRecord *record);
    bool makePacked(const QString &stagingSection, const QList<PayloadKind> &candidates, FileRecord *record);
    bool makePatch(const QString &stagingSection, const QString &path, FileRecord *record);
    void collectDeletes(const QStringList &oldFiles, const QStringList &oldDirs, const QStringList &newFiles,
                        const QStringList &newDirs);
    bool writeDescription(const QString &stagingDir, const QString &name, const QList<FileRecord> &files,
                          bool withDeletes);

    QString m_oldTree;
    QString m_newTree;
    QString m_channelDir;
    int m_version = -1;
    QString m_section = QStringLiteral("files");
    QStringList m_updaterFiles;
    QList<PackRuleEntry> m_packRules;
    bool m_patches = true;
    qint64 m_maxPatched = std::numeric_limits<int32_t>::max();
    Signer m_signer;

    QString m_error;
    QList<FileRecord> m_files;
    QList<DeleteRecord> m_deletes;
    QStringList m_resolvedUpdaterFiles;
};

#pragma once

#include <QByteArray>
#include <QString>

// The longest start of a file name's bytes, at most maxBytes, that ends
// between two characters: a name cut inside one is not given back as
// written by a directory listing, so what lies under it could not be found.
QByteArray leadingCharacters(const QByteArray &name, int maxBytes);

// A new version of a file, written under a temporary name in the
// destination's directory and put in place only when complete: flushed to
// disk, then renamed over the destination. Until commit succeeds the
// destination is never touched; a staged file that is not committed is
// removed when the object goes.
class StagedFile
{
public:
    explicit StagedFile(const QString &destination);
    ~StagedFile();
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    // False when no temporary file could be made (for example, the
    // destination's directory does not exist).
    bool isValid() const { return m_fd >= 0; }
    // The temporary file's path in UTF-8, for writers that take a path.
    const QByteArray &tempPath() const { return m_tempPath; }
    // An open descriptor for writing the temporary file.
    int handle() const { return m_fd; }

    // Flushes the temporary file and renames it over the destination.
    bool commit();

    // Whether name, a file in the destination's directory, is a temporary
    // file of a StagedFile for that destination: one whose writer was killed
    // before it could commit or remove it.
    static bool isLeftoverOf(const QString &destination, const QString &name);
    // A directory listing filter that every such leftover matches (and some
    // other names too; isLeftoverOf tells them apart).
    static QString leftoverNameFilter();

    // Flushes the directory that holds path, which makes a rename into it
    // durable. path is in the file system's encoding.
    static void syncDirectoryOf(const QByteArray &path);

private:
    void discard();

    QByteArray m_destination;
    QByteArray m_tempPath;
    int m_fd = -1;
};

#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

namespace vntest {

// SHA-512 of the bytes in lower-case hexadecimal, as product descriptions
// carry it.
QString sha512Hex(const QByteArray &bytes);

// Payload files as a release holds them, written whole at the path (its
// directory made): a gzip stream, an LZMA file container, and the bytes of
// an ensemble patch from one file to another (empty when none can be made).
bool writeGzipFile(const QString &path, const QByteArray &content);
bool writeContainerFile(const QString &path, const QByteArray &content);
QByteArray makePatchBytes(const QByteArray &from, const QByteArray &to);

// Writes one product's release as the file server holds it below a version
// folder: the payloads under their sections, and the product description,
// packed as "._lzma2_" and signed into ".sig". Each payload call writes the
// payload file and adds its line; lines can also be added as they are, to
// write descriptions that a well-behaved publisher never would.
class TestRelease
{
public:
    // Makes ".sig" for the file at the path; false on failure.
    using Signer = std::function<bool(const QString &path)>;

    // versionDir: the version folder, e.g. root + "/1234"; made if missing.
    explicit TestRelease(const QString &versionDir);

    // A file downloaded as it is installed.
    void plain(const QString &section, const QString &installPath, const QByteArray &content);
    // A gzip stream that inflates to the file.
    void gzip(const QString &section, const QString &downloadName, const QString &installPath,
              const QByteArray &content);
    // An LZMA file container (name ending in "._lzma2_") that restores the file.
    void container(const QString &section, const QString &downloadName, const QString &installPath,
                   const QByteArray &content);
    // An ensemble patch from the installed version to the file; a packed
    // line for the same install path must stand beside it.
    void patch(const QString &section, const QString &patchKey, const QString &installPath,
               const QByteArray &installedContent, const QByteArray &content);
    // The lines for payloads already under the version folder (put there
    // with putFile, for instance), claiming what they restore to or apply
    // to: a packed line and a patch line.
    void packedLine(const QString &section, const QString &downloadName, const QString &installPath,
                    const QByteArray &content);
    void patchLine(const QString &section, const QString &patchKey, const QString &installPath,
                   const QByteArray &installedContent);
    void remove(const QString &installPath, bool recursive);
    // A line as it is, in place of an earlier one with the same key; the
    // group is created when it is new.
    void line(const QString &group, const QString &key, const QString &value);
    // A file under the version folder, e.g. a payload to swap for a bad one.
    void putFile(const QString &relativePath, const QByteArray &content);

    // Writes the description under the name, packed and signed. False when a
    // payload or the description could not be written.
    bool publish(const QString &iniName, const Signer &signer);

    const QString &versionDir() const { return m_versionDir; }
    // The description's text as publish writes it.
    QByteArray iniText() const;

private:
    struct Line
    {
        QString group;
        QString key;
        QString value;
    };

    QString payloadPath(const QString &section, const QString &name) const;

    QString m_versionDir;
    QList<Line> m_lines;
    bool m_ok = true;
};

// The description's file names for the two steps.
QString clientIniName();  // "vn3_client_linux_x86.ini"
QString updaterIniName(); // "update_linux_x86.ini"

} // namespace vntest

/*
 * Builds a release folder for update tests. Each payload method writes one file below the version
 * folder and records a group/key/value line. publish turns those lines into the INI description,
 * writes it both plain and as an LZMA container, and then hands the plain path to the signer.
 * Write failures do not stop later calls: they are folded into m_ok, which publish checks first,
 * so a test can add every payload and learn of any failure once.
 */
#include "testrelease.h"

#include "filebytes.h"
#include "lzmafile.h"
#include "patchgenerator.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zlib.h>

namespace vntest {

namespace {

// Bytes is built from the iterator range of the Qt array, the form the patch generator takes.
Bytes toBytes(const QByteArray &bytes)
{
    return Bytes(bytes.constBegin(), bytes.constEnd());
}

// Sizes go into description lines as decimal text, e.g. 4096 becomes "4096".
QString field(quint64 size)
{
    return QString::number(size);
}

} // namespace

bool writeGzipFile(const QString &path, const QByteArray &bytes)
{
    // The parent folder is made first because gzopen does not create directories; "wb9" asks for
    // compression level 9.
    QDir().mkpath(QFileInfo(path).absolutePath());
    gzFile out = gzopen(QFile::encodeName(path).constData(), "wb9");
    if (!out)
        return false;
    // Empty input skips gzwrite and counts as written. Otherwise gzwrite must report every byte,
    // so a short write fails even if gzclose succeeds.
    const bool written = bytes.isEmpty() || gzwrite(out, bytes.constData(), unsigned(bytes.size())) == bytes.size();
    // gzclose flushes the stream, so its result matters even after a full write; the file is
    // closed whether or not the write succeeded.
    return gzclose(out) == Z_OK && written;
}

bool writeContainerFile(const QString &path, const QByteArray &bytes)
{
    // The LZMA packer works from file to file, so the content goes to a sibling ".plain" file
    // first, which is removed once compression has been tried.
    const QString plain = path + QStringLiteral(".plain");
    if (!writeBytes(plain, bytes))
        return false;
    const bool ok = vnpatch::CompressLzmaFile(QFile::encodeName(plain).toStdString(),
                                              QFile::encodeName(path).toStdString(), false);
    QFile::remove(plain);
    return ok;
}

QByteArray makePatchBytes(const QByteArray &from, const QByteArray &to)
{
    // An empty result means no patch could be made; patch() counts that as a failure.
    const Bytes made = makeEnsemblePatch(toBytes(from), toBytes(to));
    return QByteArray(reinterpret_cast<const char *>(made.data()), int(made.size()));
}

QString sha512Hex(const QByteArray &bytes)
{
    // toHex gives lower-case ASCII, 128 characters for the 64 bytes of SHA-512.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

QString clientIniName()
{
    return QStringLiteral("vn3_client_linux_x86.ini");
}

QString updaterIniName()
{
    return QStringLiteral("update_linux_x86.ini");
}

TestRelease::TestRelease(const QString &versionDir)
    : m_versionDir(versionDir)
{
    // mkpath also makes missing parents. Its result is not kept here, so a failure surfaces later
    // as a failed write in m_ok.
    QDir().mkpath(versionDir);
}

QString TestRelease::payloadPath(const QString &section, const QString &name) const
{
    // Payloads live at versionDir/section/name, e.g. "root/1234/files/bin/app" for section "files"
    // and name "bin/app".
    return m_versionDir + QLatin1Char('/') + section + QLatin1Char('/') + name;
}

void TestRelease::plain(const QString &section, const QString &installPath, const QByteArray &content)
{
    // With the write on the left of && m_ok, it still happens after an earlier failure, while m_ok
    // stays false once cleared.
    m_ok = writeBytes(payloadPath(section, installPath), content) && m_ok;
    // A plain line is keyed by the install path and holds only the content's digest and size,
    // since the download is the installed file.
    line(section, installPath, sha512Hex(content) + QStringLiteral("::") + field(content.size()));
}

void TestRelease::gzip(const QString &section, const QString &downloadName, const QString &installPath,
                       const QByteArray &content)
{
    m_ok = writeGzipFile(payloadPath(section, downloadName), content) && m_ok;
    // The line is taken from the file just written, so it describes what is on disk.
    packedLine(section, downloadName, installPath, content);
}

void TestRelease::container(const QString &section, const QString &downloadName, const QString &installPath,
                            const QByteArray &content)
{
    m_ok = writeContainerFile(payloadPath(section, downloadName), content) && m_ok;
    packedLine(section, downloadName, installPath, content);
}

void TestRelease::packedLine(const QString &section, const QString &downloadName, const QString &installPath,
                             const QByteArray &content)
{
    QFile payload(payloadPath(section, downloadName));
    // If the payload cannot be opened, m_ok clears and readAll yields no bytes, so the line
    // carries the digest and size of empty input.
    m_ok = payload.open(QIODevice::ReadOnly) && m_ok;
    const QByteArray packed = payload.readAll();
    // Fields in order: payload digest, payload size, content digest, content size, install path,
    // joined by "::".
    line(section, downloadName,
         QStringList{sha512Hex(packed), field(packed.size()), sha512Hex(content), field(content.size()), installPath}
             .join(QStringLiteral("::")));
}

void TestRelease::patch(const QString &section, const QString &patchKey, const QString &installPath,
                        const QByteArray &installedContent, const QByteArray &content)
{
    const QByteArray bytes = makePatchBytes(installedContent, content);
    // An empty patch is a failure and nothing is written, but the line is still added below.
    m_ok = !bytes.isEmpty() && writeBytes(payloadPath(section, patchKey), bytes) && m_ok;
    patchLine(section, patchKey, installPath, installedContent);
}

void TestRelease::patchLine(const QString &section, const QString &patchKey, const QString &installPath,
                            const QByteArray &installedContent)
{
    // Same fields as a packed line: the payload's digest and size, then
    // those of the file on the other side.
    packedLine(section, patchKey, installPath, installedContent);
}

void TestRelease::remove(const QString &installPath, bool recursive)
{
    // Deletes share one "delete" group keyed by install path: 2 marks a recursive delete, 1 a
    // single one.
    line(QStringLiteral("delete"), installPath, recursive ? QStringLiteral("2") : QStringLiteral("1"));
}

void TestRelease::line(const QString &group, const QString &key, const QString &value)
{
    // The linear search replaces a matching line in place, so an overriding line keeps the
    // position of the first.
    for (Line &l : m_lines) {
        if (l.group == group && l.key == key) {
            l.value = value;
            return;
        }
    }
    m_lines.append(Line{group, key, value});
}

void TestRelease::putFile(const QString &relativePath, const QByteArray &content)
{
    // putFile adds no line; pair it with packedLine, patchLine or line when the description should
    // name the file.
    m_ok = writeBytes(m_versionDir + QLatin1Char('/') + relativePath, content) && m_ok;
}

QByteArray TestRelease::iniText() const
{
    // Lines of one group stand together under one heading, in the order
    // they were added; the reader sorts them anyway.
    QStringList groups;
    // Groups are listed in the order of their first line.
    for (const Line &l : m_lines)
        if (!groups.contains(l.group))
            groups << l.group;
    QByteArray text;
    for (const QString &group : qAsConst(groups)) {
        // E.g. lines (files,a,x), (delete,b,1), (files,c,y) give "[files]" with a=x and c=y, then
        // "[delete]" with b=1, each group followed by a blank line.
        text += "[" + group.toUtf8() + "]\n";
        for (const Line &l : m_lines)
            if (l.group == group)
                text += l.key.toUtf8() + "=" + l.value.toUtf8() + "\n";
        text += "\n";
    }
    return text;
}

bool TestRelease::publish(const QString &iniName, const Signer &signer)
{
    // The && chain writes nothing when an earlier payload failed, writes the container only after
    // the plain file, and runs the signer last, so a .sig appears only when everything before it
    // was written.
    const QString ini = m_versionDir + QLatin1Char('/') + iniName;
    // The description is served packed; the signature covers the unpacked text.
    return m_ok && writeBytes(ini, iniText()) && writeContainerFile(ini + QStringLiteral("._lzma2_"), iniText())
           && signer(ini);
}

} // namespace vntest

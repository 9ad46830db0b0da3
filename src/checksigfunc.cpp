/*
 * Verifies one file in one of two ways. If an expected SHA-512 hex string is given, it compares
 * the file's digest with it. If that string is empty, it checks an RSA signature over the file's
 * SHA-1 digest, read from the file plus ".sig". Both paths stream the file through readFileChunks
 * and fail when the bytes read differ from the size at opening. The public key comes from a
 * mutex-guarded static that tests may replace.
 */
#include "checksigfunc.h"

#include "crypttools.h"
#include "sha512.h"
#include "vnpublickey.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <tomcrypt.h>

#include <vector>

namespace {

QMutex &publicKeyMutex()
{
    static QMutex mutex;
    return mutex;
}

QByteArray &publicKeyOverride()
{
    static QByteArray key;
    return key;
}

} // namespace

CheckSigFunc::CheckSigFunc(const QString &file, const QString &expectedSha512Hex)
    : m_file(file)
    , m_expectedSha512Hex(expectedSha512Hex)
{
}

bool CheckSigFunc::run()
{
    if (!m_expectedSha512Hex.isEmpty())
        return checkSha512();
    return checkSignature();
}

bool CheckSigFunc::readFileChunks(const QString &path, const std::function<bool(const uchar *, qint64)> &consume)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(path));
        return false;
    }
    const qint64 size = file.size();
    std::vector<uchar> buffer(static_cast<size_t>(READ_CHUNK));
    qint64 total = 0;
    for (;;) {
        const qint64 n = file.read(reinterpret_cast<char *>(buffer.data()), READ_CHUNK);
        // Zero marks the end and a negative count a read error; either leaves the loop, and the
        // size check below reports any shortfall.
        if (n <= 0)
            break;
        total += n;
        // A file that grows while it is read is as untrustworthy as one that
        // shrinks: stop at once instead of reading on.
        if (total > size)
            break;
        // A refusing consumer makes the read fail at once without the message below, so the caller
        // decides what, if anything, to report.
        if (!consume(buffer.data(), n))
            return false;
    }
    // Example: a 100-byte file that grows to 150 before the first read yields n = 150, so total
    // exceeds 100 and the loop stops with that chunk unconsumed. A file that shrinks reaches n = 0
    // with total below size.
    if (total != size) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(path));
        return false;
    }
    return true;
}

QString CheckSigFunc::sha512Hex(const QString &path)
{
    Sha512 hash;
    const bool read = readFileChunks(path, [&hash](const uchar *data, qint64 n) {
        hash.update(data, size_t(n));
        return true;
    });
    if (!read)
        return QString();
    const auto digest = hash.final();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest.data()), int(digest.size())).toHex());
}

bool CheckSigFunc::digestMatches(const QString &computedLowerHex, const QString &expected)
{
    // An empty computed digest means the file could not be read, so it never matches, not even an
    // empty expected string.
    if (computedLowerHex.isEmpty() || computedLowerHex.size() != expected.size())
        return false;
    for (int i = 0; i < expected.size(); ++i) {
        ushort c = expected.at(i).unicode();
        // Only ASCII letters fold; Unicode case rules have no place in hex.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<ushort>(c - 'A' + 'a');
        if (c != computedLowerHex.at(i).unicode())
            return false;
    }
    return true;
}

bool CheckSigFunc::checkSha512()
{
    return digestMatches(sha512Hex(m_file), m_expectedSha512Hex);
}

bool CheckSigFunc::checkSignature()
{
    hash_state state;
    sha1_init(&state);
    // The signature is verified against the file's SHA-1 digest, not its bytes, so only the digest
    // is kept.
    if (!readFileChunks(m_file, [&state](const uchar *data, qint64 n) {
            sha1_process(&state, data, static_cast<unsigned long>(n));
            return true;
        }))
        return false;
    unsigned char digest[CryptTools::SHA1_SIZE];
    sha1_done(&state, digest);

    QByteArray signature;
    if (!readFileChunks(m_file + QStringLiteral(".sig"), [&signature](const uchar *data, qint64 n) {
            // Example: for a 70000-byte .sig, the first 65536-byte chunk just reaches the limit
            // and is kept. The next 4464 bytes would pass it, so the read stops and the check
            // fails quietly.
            if (signature.size() + n > MAX_SIGNATURE_FILE)
                return false;
            signature.append(reinterpret_cast<const char *>(data), static_cast<int>(n));
            return true;
        }))
        return false;

    const QByteArray der = publicKey();
    // A key that fails to import or a verification that throws crypt_exception counts as a failed
    // check instead of escaping to the caller.
    try {
        RsaKey key;
        CryptTools::importKey(key, reinterpret_cast<const unsigned char *>(der.constData()),
                              static_cast<unsigned long>(der.size()));
        return CryptTools::verifyHash(key, digest, reinterpret_cast<const unsigned char *>(signature.constData()),
                                      static_cast<unsigned long>(signature.size()));
    } catch (const crypt_exception &) {
        return false;
    }
}

QByteArray CheckSigFunc::publicKey()
{
    QMutexLocker locker(&publicKeyMutex());
    // The key is returned by value under the lock, so a concurrent setPublicKeyForTesting cannot
    // change it in the middle of a check.
    if (!publicKeyOverride().isEmpty())
        return publicKeyOverride();
    return QByteArray(reinterpret_cast<const char *>(kBuiltInPublicKey), sizeof kBuiltInPublicKey);
}

void CheckSigFunc::setPublicKeyForTesting(const QByteArray &der)
{
    QMutexLocker locker(&publicKeyMutex());
    publicKeyOverride() = der;
}

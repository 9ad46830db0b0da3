#pragma once

#include "asyncfunc.h"

#include <QByteArray>
#include <QString>

#include <functional>

// Checks one file on a pool thread: against a SHA-512 digest in hexadecimal,
// or, for an empty digest, against the detached signature in file + ".sig"
// with the built-in public key. Also run directly, without a task.
class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT

public:
    // Files are hashed in pieces of this size, never read whole.
    static constexpr qint64 READ_CHUNK = 64 * 1024;
    // A signature is the modulus length (128 bytes); anything much longer is
    // not read into memory at all.
    static constexpr qint64 MAX_SIGNATURE_FILE = 64 * 1024;

    CheckSigFunc(const QString &file, const QString &expectedSha512Hex);

    bool run() override;

    bool checkSha512();
    bool checkSignature();

    // Feeds the file to consume in pieces of READ_CHUNK bytes. Reports "Could
    // not open file %1 for reading" and "could not read file %1 correctly"
    // (fewer or more bytes than the file's size at opening) through message.
    // A consumer that returns false stops the read, which then fails quietly.
    bool readFileChunks(const QString &path, const std::function<bool(const uchar *, qint64)> &consume);

    // Lower-case hexadecimal SHA-512 of a file, empty when it cannot be read.
    QString sha512Hex(const QString &path);
    // Whether a computed lower-case digest equals the expected one, without
    // regard to ASCII case and without any trimming.
    static bool digestMatches(const QString &computedLowerHex, const QString &expected);

    // The DER public key that signatures are checked against: the built-in
    // one unless a test put another in place (an empty key restores it).
    static QByteArray publicKey();
    static void setPublicKeyForTesting(const QByteArray &der);

private:
    QString m_file;
    QString m_expectedSha512Hex;
};

#pragma once

// A key pair made once per test program, put in place of the built-in public
// key, and signing helpers for fixtures.

#include "checksigfunc.h"
#include "cryptsigning.h"
#include "filebytes.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

namespace vntest {

class TestSigningKey
{
public:
    // The process's key; installs its public half for every check.
    static TestSigningKey &instance()
    {
        static TestSigningKey key;
        CheckSigFunc::setPublicKeyForTesting(key.publicDer());
        return key;
    }

    QByteArray publicDer() const { return toQByteArray(m_publicDer); }

    QByteArray sign(const QByteArray &data)
    {
        const CryptSigning::Bytes sig = CryptSigning::sign(
            m_key, reinterpret_cast<const unsigned char *>(data.constData()), static_cast<unsigned long>(data.size()));
        return toQByteArray(sig);
    }

    // Writes data to path and its signature to path + ".sig".
    bool writeSigned(const QString &path, const QByteArray &data)
    {
        return vntest::writeBytes(path, data) && vntest::writeBytes(path + ".sig", sign(data));
    }

    // Signs the file at path into path + ".sig".
    bool signFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) && vntest::writeBytes(path + ".sig", sign(file.readAll()));
    }

private:
    TestSigningKey()
    {
        CryptTools::init();
        CryptSigning::makeKey(m_key);
        m_publicDer = CryptSigning::exportKey(m_key, PK_PUBLIC);
    }

    static QByteArray toQByteArray(const CryptSigning::Bytes &bytes)
    {
        return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()));
    }

    RsaKey m_key;
    CryptSigning::Bytes m_publicDer;
};

// Signs the file at path into path + ".sig" with the process's test key.
inline bool signWithTestKey(const QString &path)
{
    return TestSigningKey::instance().signFile(path);
}

} // namespace vntest

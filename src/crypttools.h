#pragma once

#include <tomcrypt.h>

#include <exception>
#include <string>

// The failure of a crypto operation, with a text that names it.
class crypt_exception : public std::exception
{
public:
    explicit crypt_exception(const std::string &message);
    explicit crypt_exception(const char *message);

    const char *what() const noexcept override;

private:
    std::string m_message;
};

// An RSA key record that frees itself. Operations that fill it mark it
// loaded; from then on it is released on every path, exceptions included.
class RsaKey
{
public:
    RsaKey() = default;
    ~RsaKey();
    RsaKey(const RsaKey &) = delete;
    RsaKey &operator=(const RsaKey &) = delete;

    rsa_key *get() { return &m_key; }
    bool isLoaded() const { return m_loaded; }
    void setLoaded() { m_loaded = true; }

private:
    rsa_key m_key{};
    bool m_loaded = false;
};

// The program's side of the signature scheme over LibTomCrypt: start-up
// registration, key import, PSS verification (SHA-1, salt of 8 bytes) and
// SHA-1. Every failed RSA operation throws crypt_exception.
class CryptTools
{
public:
    static constexpr unsigned long SHA1_SIZE = 20;
    static constexpr unsigned long PSS_SALT_LENGTH = 8;

    // Registers the system random source and SHA-1 and makes LibTomMath the
    // math provider. Runs once per process before any check.
    static void init();
    // Throws for any code but CRYPT_OK: "<operation>: <library text>".
    static void check(const char *operation, int errorCode);
    // Imports a DER key (public or private). The record is loaded, and so
    // freed by its owner, only when the import succeeded.
    static void importKey(RsaKey &key, const unsigned char *data, unsigned long length);
    // Whether the signature is a valid PSS signature of the SHA-1 digest of
    // the message.
    static bool verify(RsaKey &key, const unsigned char *message, unsigned long messageLength,
                       const unsigned char *signature, unsigned long signatureLength);
    // The same for a SHA-1 digest already computed (20 bytes).
    static bool verifyHash(RsaKey &key, const unsigned char *digest, const unsigned char *signature,
                           unsigned long signatureLength);
    static void sha1(const unsigned char *data, unsigned long length, unsigned char *digest);

    static int sha1Index() { return s_sha1Index; }
    static int prngIndex() { return s_prngIndex; }

private:
    static int s_sha1Index;
    static int s_prngIndex;
};

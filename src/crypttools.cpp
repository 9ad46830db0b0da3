/*
 * Wraps LibTomCrypt for signature checks. init registers the system random source and SHA-1, makes
 * LibTomMath the math provider and caches the table indices; importKey and verifyHash depend on it
 * having run. check turns any error code into a crypt_exception, while verify hashes a message and
 * passes the digest to verifyHash.
 */
#include "crypttools.h"

crypt_exception::crypt_exception(const std::string &message)
    : m_message(message)
{
}

// A null pointer gives an empty text, since a std::string cannot be built from null.
crypt_exception::crypt_exception(const char *message)
    : m_message(message ? message : "")
{
}

const char *crypt_exception::what() const noexcept
{
    return m_message.c_str();
}

RsaKey::~RsaKey()
{
    // A record never loaded holds nothing to free.
    if (m_loaded)
        rsa_free(&m_key);
}

// -1 until init; find_hash and find_prng also return -1 for a name not registered.
int CryptTools::s_sha1Index = -1;
int CryptTools::s_prngIndex = -1;

void CryptTools::init()
{
    if (register_prng(&sprng_desc) == -1)
        throw crypt_exception("Error registering sha1");
    // importKey tests ltc_mp.name to see whether this assignment has happened.
    ltc_mp = ltm_desc;
    if (register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    s_sha1Index = find_hash("sha1");
    s_prngIndex = find_prng("sprng");
}

void CryptTools::check(const char *operation, int errorCode)
{
    if (errorCode == CRYPT_OK)
        return;
    throw crypt_exception(std::string(operation) + ": " + error_to_string(errorCode));
}

void CryptTools::importKey(RsaKey &key, const unsigned char *data, unsigned long length)
{
    // A second import would overwrite a record that still owns memory.
    if (key.isLoaded())
        throw crypt_exception("rsa_import: key record already in use");
    // Without init there is no math provider, and the import would call
    // through null pointers.
    if (!ltc_mp.name)
        throw crypt_exception("rsa_import: CryptTools::init has not run");
    // rsa_import frees what it allocated when it fails, so the record only
    // counts as loaded after a success.
    check("rsa_import", rsa_import(data, length, key.get()));
    key.setLoaded();
}

bool CryptTools::verify(RsaKey &key, const unsigned char *message, unsigned long messageLength,
                        const unsigned char *signature, unsigned long signatureLength)
{
    unsigned char digest[SHA1_SIZE];
    sha1(message, messageLength, digest);
    return verifyHash(key, digest, signature, signatureLength);
}

bool CryptTools::verifyHash(RsaKey &key, const unsigned char *digest, const unsigned char *signature,
                            unsigned long signatureLength)
{
    if (!key.isLoaded())
        throw crypt_exception("rsa_verify_hash: no key");
    int status = 0;
    // The return code only reports errors; a signature that does not match sets status to 0, so
    // the result is false without a throw.
    check("rsa_verify_hash", rsa_verify_hash_ex(signature, signatureLength, digest, SHA1_SIZE, LTC_PKCS_1_PSS,
                                                s_sha1Index, PSS_SALT_LENGTH, &status, key.get()));
    return status == 1;
}

void CryptTools::sha1(const unsigned char *data, unsigned long length, unsigned char *digest)
{
    // A one-shot hash; digest must have room for SHA1_SIZE (20) bytes.
    hash_state state;
    sha1_init(&state);
    sha1_process(&state, data, length);
    sha1_done(&state, digest);
}

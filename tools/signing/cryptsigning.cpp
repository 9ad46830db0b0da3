/*
 * Creates RSA key pairs and signs files, built on LibTomCrypt calls. Keys get a 128-byte
 * (1024-bit) modulus and exponent 65537 and are exported as DER through writeFile, which writes a
 * temporary file beside the target and renames it into place. signFile streams a file through
 * SHA-1, signs the digest with RSA-PSS using the private key read by importKeyFile, and writes the
 * signature to the file's path plus ".sig". Errors are thrown as crypt_exception, and key bytes in
 * local buffers are zeroed before release.
 */
#include "cryptsigning.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Buffer size for DER key data: the export buffer, each read step of readFile, and the most bytes
// importKeyFile reads.
constexpr unsigned long kKeyFileChunk = 2048;
constexpr int kModulusBytes = 128;
constexpr long kPublicExponent = 65537;

// Closes a descriptor on every path.
class Fd
{
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    // Hands the descriptor out and stops the destructor from closing it, so a caller can close it
    // itself and check the result.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

std::string errnoText()
{
    return std::strerror(errno);
}

} // namespace

void CryptSigning::makeKey(RsaKey &key)
{
    // A record that already holds a key is refused, so a loaded key is never overwritten by a new
    // one.
    if (key.isLoaded())
        throw crypt_exception("rsa_make_key: key record already in use");
    CryptTools::check("rsa_make_key",
                      rsa_make_key(nullptr, CryptTools::prngIndex(), kModulusBytes, kPublicExponent, key.get()));
    key.setLoaded();
}

CryptSigning::Bytes CryptSigning::sign(RsaKey &key, const unsigned char *message, unsigned long length)
{
    unsigned char digest[CryptTools::SHA1_SIZE];
    CryptTools::sha1(message, length, digest);
    return signHash(key, digest);
}

CryptSigning::Bytes CryptSigning::signHash(RsaKey &key, const unsigned char *digest)
{
    if (!key.isLoaded())
        throw crypt_exception("rsa_sign_hash: no key");
    // 1024 bytes are offered; length goes in as the buffer's size and comes back as the
    // signature's length, to which the buffer is cut.
    Bytes signature(1024);
    unsigned long length = signature.size();
    CryptTools::check("rsa_sign_hash",
                      rsa_sign_hash_ex(digest, CryptTools::SHA1_SIZE, signature.data(), &length, LTC_PKCS_1_PSS,
                                       nullptr, CryptTools::prngIndex(), CryptTools::sha1Index(),
                                       CryptTools::PSS_SALT_LENGTH, key.get()));
    signature.resize(length);
    return signature;
}

void CryptSigning::writeFile(const std::string &path, const unsigned char *data, unsigned long length,
                             bool isPrivate)
{
    // mkstemp replaces the XXXXXX suffix, so the temporary file sits in the target's folder and
    // the final rename stays on one file system.
    const std::string temporary = path + ".tmp-XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    // mkstemp creates the file with mode 0600; a public file is widened below.
    Fd fd(::mkstemp(name.data()));
    if (fd.get() < 0)
        throw crypt_exception("Cannot open file for writing: " + path);
    bool ok = true;
    unsigned long done = 0;
    // Loops because write may store fewer bytes than asked, and retries when interrupted; a zero
    // or failed write ends the loop with ok false.
    while (ok && done < length) {
        const ssize_t n = ::write(fd.get(), data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<unsigned long>(n);
    }
    ok = ok && (isPrivate || ::fchmod(fd.get(), 0644) == 0);
    ok = ok && ::fsync(fd.get()) == 0;
    // close runs before ok is tested, so the descriptor is closed even after a failed write;
    // release keeps the destructor from closing it again.
    ok = ::close(fd.release()) == 0 && ok;
    ok = ok && ::rename(name.data(), path.c_str()) == 0;
    if (!ok) {
        // The reason is read from errno before unlink, which could change it.
        const std::string reason = errnoText();
        ::unlink(name.data());
        throw crypt_exception("Cannot write file " + path + ": " + reason);
    }
}

CryptSigning::Bytes CryptSigning::exportKey(RsaKey &key, int type)
{
    if (!key.isLoaded())
        throw crypt_exception("rsa_export: no key");
    Bytes out(kKeyFileChunk);
    unsigned long length = out.size();
    CryptTools::check("rsa_export", rsa_export(out.data(), &length, type, key.get()));
    out.resize(length);
    return out;
}

void CryptSigning::exportKey(RsaKey &key, int type, const std::string &path)
{
    Bytes der = exportKey(key, type);
    writeFile(path, der.data(), der.size(), type == PK_PRIVATE);
    // Key material leaves no copy in freed memory.
    zeromem(der.data(), der.size());
}

CryptSigning::Bytes CryptSigning::readFile(const std::string &path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw crypt_exception("Cannot open file for reading: " + path);
    Bytes data;
    for (;;) {
        const size_t used = data.size();
        data.resize(used + kKeyFileChunk);
        const ssize_t n = ::read(fd.get(), data.data() + used, kKeyFileChunk);
        // An interrupted read restores the size and retries; a read of 0 bytes marks the end of
        // the file, e.g. a 3000-byte file returns after reads of 2048, 952 and 0.
        if (n < 0 && errno == EINTR) {
            data.resize(used);
            continue;
        }
        if (n < 0)
            throw crypt_exception("Cannot read file " + path + ": " + errnoText());
        data.resize(used + static_cast<size_t>(n));
        if (n == 0)
            return data;
    }
}

void CryptSigning::importKeyFile(RsaKey &key, const std::string &path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw crypt_exception("Cannot open file for reading: " + path);
    Bytes der(kKeyFileChunk);
    size_t used = 0;
    // Stops at a full 2048-byte buffer, end of file or an error; only the used bytes are handed to
    // importKey.
    while (used < der.size()) {
        const ssize_t n = ::read(fd.get(), der.data() + used, der.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
    }
    // The buffer is zeroed whether the import succeeds or throws, and the exception is rethrown
    // unchanged.
    try {
        CryptTools::importKey(key, der.data(), used);
    } catch (...) {
        zeromem(der.data(), der.size());
        throw;
    }
    zeromem(der.data(), der.size());
}

void CryptSigning::makeKeyFiles(const std::string &privatePath, const std::string &publicPath)
{
    RsaKey key;
    makeKey(key);
    exportKey(key, PK_PRIVATE, privatePath);
    exportKey(key, PK_PUBLIC, publicPath);
}

std::string CryptSigning::signFile(const std::string &privateKeyPath, const std::string &path)
{
    // The private key file is read again on every call.
    RsaKey key;
    importKeyFile(key, privateKeyPath);

    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw crypt_exception("Cannot open file for reading: " + path);
    hash_state state;
    sha1_init(&state);
    // Hashes in 64 KiB blocks, so the file's size does not bound memory.
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw crypt_exception("Cannot read file " + path + ": " + errnoText());
        if (n == 0)
            break;
        sha1_process(&state, buffer.data(), static_cast<unsigned long>(n));
    }
    unsigned char digest[CryptTools::SHA1_SIZE];
    sha1_done(&state, digest);

    const Bytes signature = signHash(key, digest);
    const std::string sigPath = path + ".sig";
    writeFile(sigPath, signature.data(), signature.size());
    return sigPath;
}

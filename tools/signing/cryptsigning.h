#pragma once

#include "crypttools.h"

#include <string>
#include <vector>

// The signing side of the ".sig" scheme: key making, PSS signing (SHA-1,
// salt of 8 bytes) and key files. It writes private keys, so it lives with
// the release tools and the tests, never in the program.
class CryptSigning
{
public:
    using Bytes = std::vector<unsigned char>;

    // A new 1024-bit key with public exponent 65537 from the system random
    // source. CryptTools::init must have run.
    static void makeKey(RsaKey &key);
    // The PSS signature (modulus length, 128 bytes) of the message's SHA-1.
    static Bytes sign(RsaKey &key, const unsigned char *message, unsigned long length);
    static Bytes signHash(RsaKey &key, const unsigned char *digest);
    // Writes the file whole through a temporary name beside it; private
    // files are readable by the owner only.
    static void writeFile(const std::string &path, const unsigned char *data, unsigned long length,
                          bool isPrivate = false);
    // DER export: PK_PUBLIC gives the 140-byte RSAPublicKey of a 1024-bit
    // key, PK_PRIVATE the RSAPrivateKey.
    static Bytes exportKey(RsaKey &key, int type);
    static void exportKey(RsaKey &key, int type, const std::string &path);
    static Bytes readFile(const std::string &path);
    // Imports at most 2048 bytes of the file.
    static void importKeyFile(RsaKey &key, const std::string &path);

    // A new key pair as two DER files.
    static void makeKeyFiles(const std::string &privatePath, const std::string &publicPath);
    // Signs a file (hashed as a stream) with a private key file into
    // file + ".sig"; returns the signature's path.
    static std::string signFile(const std::string &privateKeyPath, const std::string &path);
};

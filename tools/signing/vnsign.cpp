// Release helper: makes the RSA key pair of the ".sig" scheme and signs files.
//   vnsign make-key PRIVATE.der PUBLIC.der
//   vnsign sign PRIVATE.der FILE...        writes FILE.sig beside each file
#include "cryptsigning.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: vnsign make-key PRIVATE.der PUBLIC.der\n"
                 "       vnsign sign PRIVATE.der FILE...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    try {
        CryptTools::init();
        if (command == "make-key" && argc == 4) {
            CryptSigning::makeKeyFiles(argv[2], argv[3]);
            std::printf("private key: %s\npublic key: %s\n", argv[2], argv[3]);
            return 0;
        }
        if (command == "sign" && argc >= 4) {
            for (int i = 3; i < argc; ++i)
                std::printf("%s\n", CryptSigning::signFile(argv[2], argv[i]).c_str());
            return 0;
        }
    } catch (const crypt_exception &e) {
        std::fprintf(stderr, "vnsign: %s\n", e.what());
        return 1;
    }
    return usage();
}

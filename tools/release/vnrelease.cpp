// Release tool.
//   vnrelease make --old DIR --new DIR --channel DIR --version N --key PRIVATE.der
//                  [--section NAME] [--updater-file PATH]... [--no-patches] [--max-patched-size BYTES]
//                  [--plain PATTERN]... [--gzip PATTERN]... [--lzma PATTERN]...
//       writes the version folder DIR/N of a channel (see releasewriter.h)
//   vnrelease restore CONTAINER OUT      restores a file from an LZMA file container
//   vnrelease apply OLD PATCH OUT        applies an ensemble patch
#include "cryptsigning.h"
#include "ensemblepatch.h"
#include "lzmafile.h"
#include "releasewriter.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

namespace {

// Exit status 2 marks wrong usage, apart from 1 for a failed command and 0 for success; every
// malformed command line in make and main ends here.
int usage()
{
    std::fprintf(stderr,
                 "usage: vnrelease make --old DIR --new DIR --channel DIR --version N --key PRIVATE.der\n"
                 "                      [--section NAME] [--updater-file PATH]... [--no-patches]\n"
                 "                      [--max-patched-size BYTES]\n"
                 "                      [--plain PATTERN]... [--gzip PATTERN]... [--lzma PATTERN]...\n"
                 "       vnrelease restore CONTAINER OUT\n"
                 "       vnrelease apply OLD PATCH OUT\n");
    return 2;
}

// Converts a Qt path to the local 8-bit file name encoding, the form the std::string file
// interfaces of the signing, LZMA and patch code take.
std::string local(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

int make(const QStringList &args)
{
    ReleaseWriter writer;
    QString key;
    QStringList updaterFiles;
    // Stays false unless a --version value parses as an integer, so a missing or non-numeric
    // version ends in usage.
    bool versionOk = false;
    // Every option but --no-patches takes the next argument as its value; a last option without
    // one, or any unknown option, gives usage. Repeated --plain, --gzip and --lzma options add
    // pack rules in command-line order, the order in which the writer matches them.
    for (int i = 0; i < args.size(); ++i) {
        const QString &option = args[i];
        if (option == QLatin1String("--no-patches")) {
            writer.setPatchesEnabled(false);
            continue;
        }
        if (i + 1 >= args.size())
            return usage();
        const QString value = args[++i];
        if (option == QLatin1String("--old"))
            writer.setOldTree(value);
        else if (option == QLatin1String("--new"))
            writer.setNewTree(value);
        else if (option == QLatin1String("--channel"))
            writer.setChannelDir(value);
        else if (option == QLatin1String("--version"))
            writer.setVersion(value.toInt(&versionOk));
        else if (option == QLatin1String("--key"))
            key = value;
        else if (option == QLatin1String("--max-patched-size"))
            writer.setMaxPatchedFileSize(value.toLongLong());
        else if (option == QLatin1String("--section"))
            writer.setSection(value);
        else if (option == QLatin1String("--updater-file"))
            updaterFiles << value;
        else if (option == QLatin1String("--plain"))
            writer.addPackRule(value, ReleaseWriter::PACK_PLAIN);
        else if (option == QLatin1String("--gzip"))
            writer.addPackRule(value, ReleaseWriter::PACK_GZIP);
        else if (option == QLatin1String("--lzma"))
            writer.addPackRule(value, ReleaseWriter::PACK_LZMA);
        else
            return usage();
    }
    if (!versionOk || key.isEmpty())
        return usage();
    // Set after the loop even when empty, which leaves the writer to choose its default updater
    // files.
    writer.setUpdaterFiles(updaterFiles);

    // The library is initialised once, before write() first calls the signer; a failure here stops
    // with status 1 before anything is written.
    try {
        CryptTools::init();
    } catch (const crypt_exception &e) {
        std::fprintf(stderr, "vnrelease: %s\n", e.what());
        return 1;
    }
    // Captures the key path by value; each call signs one file into file + ".sig" and turns a
    // crypt_exception into the error text the writer reports.
    writer.setSigner([key](const QString &file, QString *error) {
        try {
            CryptSigning::signFile(local(key), local(file));
            return true;
        } catch (const crypt_exception &e) {
            *error = QString::fromUtf8(e.what());
            return false;
        }
    });
    if (!writer.write()) {
        std::fprintf(stderr, "vnrelease: %s\n", qPrintable(writer.errorString()));
        return 1;
    }

    // Totals bytes stored in the version folder, not bytes a client downloads: a file with a patch
    // counts both, e.g. 900 packed plus 120 patch adds 1020.
    qint64 full = 0;
    for (const ReleaseWriter::FileRecord &f : writer.files()) {
        std::printf("%-16s %10lld  %s", qPrintable(ReleaseWriter::kindName(f.packedKind)), f.packedSize,
                    qPrintable(f.path));
        if (f.hasPatch())
            std::printf("  (%s %lld)", qPrintable(ReleaseWriter::kindName(f.patchKind)), f.patchSize);
        std::printf("\n");
        full += f.packedSize;
        full += f.hasPatch() ? f.patchSize : 0;
    }
    // Deletes follow the files with an empty size column; recursive ones print as delete-tree.
    for (const ReleaseWriter::DeleteRecord &d : writer.deletes())
        std::printf("%-16s %10s  %s\n", d.recursive ? "delete-tree" : "delete", "", qPrintable(d.path));
    std::printf("%d files, %lld bytes of payloads; updater files: %s\nwrote %s\n", int(writer.files().size()), full,
                qPrintable(writer.updaterFiles().join(QLatin1String(", "))), qPrintable(writer.versionDir()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Drops the program name, so the command word comes first.
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString command = args.takeFirst();
    if (command == QLatin1String("make"))
        return make(args);
    // restore takes exactly two paths and apply exactly three; other counts fall through to usage.
    if (command == QLatin1String("restore") && args.size() == 2) {
        if (vnpatch::DecompressLzmaFile(local(args[0]), local(args[1])))
            return 0;
        std::fprintf(stderr, "vnrelease: cannot restore %s\n", qPrintable(args[0]));
        return 1;
    }
    if (command == QLatin1String("apply") && args.size() == 3) {
        const vnpatch::PatchStatus status = vnpatch::ApplyEnsemblePatchFiles(local(args[0]), local(args[1]),
                                                                            local(args[2]));
        if (status == vnpatch::PATCH_OK)
            return 0;
        std::fprintf(stderr, "vnrelease: cannot apply %s (status %d)\n", qPrintable(args[1]), int(status));
        return 1;
    }
    return usage();
}

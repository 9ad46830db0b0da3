/*
 * Tests the release writer against two install trees built in a temporary folder. Each test
 * configures a ReleaseWriter, often through writerFor, and runs write. It then checks the channel
 * folder that write produced: it restores every payload the way the updater would, reads both INI
 * descriptions back with QSettings, and inspects the FileRecord list the writer reports. The Trees
 * fixture holds one example of each change a release meets, so the counts and expected lines in
 * the tests follow from it. Failure cases check that write refuses with a given message and leaves
 * the channel as it found it.
 */
#include "releasewriter.h"

#include "ensemblepatch.h"
#include "lzmafile.h"
#include "tempdir.h"
#include "testbytes.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

using vntest::Bytes;

namespace {

// A stand-in for the RSA signer: the tests of the tool check that each
// description gets its ".sig", not the cryptography.
bool fakeSign(const QString &file, QString *)
{
    // Writes the six bytes "signed" beside the file, which the first test compares .sig against.
    // The error text is left untouched.
    QFile sig(file + ".sig");
    return sig.open(QIODevice::WriteOnly) && sig.write("signed") == 6;
}

void put(const std::string &root, const std::string &path, const Bytes &bytes)
{
    // Parent folders are made so nested paths such as "newdir/sub/added.txt" can be written.
    // ASSERT_TRUE in a void helper returns only from put, so the caller keeps running after a
    // failed write.
    QDir().mkpath(QFileInfo(QString::fromStdString(root + "/" + path)).absolutePath());
    ASSERT_TRUE(vntest::writeFile(root + "/" + path, bytes));
}

QString sha512(const Bytes &bytes)
{
    // Same lower-case hex SHA-512 as the descriptions carry, so fields compare as strings.
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())),
                                 QCryptographicHash::Sha512)
            .toHex());
}

Bytes gunzip(const std::string &path)
{
    // An unreadable file yields empty bytes, which then fail the comparison with the wanted
    // content.
    gzFile in = gzopen(path.c_str(), "rb");
    Bytes out;
    if (!in)
        return out;
    char buffer[4096];
    int n;
    // gzread returns 0 at the end and a negative count on error; either ends the loop, keeping
    // what was read so far.
    while ((n = gzread(in, buffer, sizeof buffer)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    gzclose(in);
    return out;
}

// An executable with a few bytes changed in its code, as a rebuild with a
// small change gives.
Bytes touched(Bytes exe)
{
    // Flips four bytes starting a third of the way in, e.g. bytes 2000 to 2003 of a 6000-byte
    // file; XOR with 0x5a changes each of them. The i < size check keeps files shorter than four
    // bytes in range.
    for (size_t i = exe.size() / 3; i < exe.size() && i < exe.size() / 3 + 4; ++i)
        exe[i] ^= 0x5a;
    return exe;
}

Bytes text(const std::string &line, int times)
{
    std::string s;
    // Numbering makes every line unique. text("notes", 401) is text("notes", 400) plus the one
    // line "notes 400", a one-line append.
    for (int i = 0; i < times; ++i)
        s += line + " " + std::to_string(i) + "\n";
    return vntest::bytesOf(s);
}

// Old and new install trees with every kind of change a release meets.
struct Trees
{
    // Members initialise in declaration order, so dir exists before the three paths are taken from
    // it.
    vntest::TempDir dir;
    std::string oldTree = dir.file("old");
    std::string newTree = dir.file("new");
    std::string channel = dir.file("channel");

    Trees()
    {
        // The new tree ends with nine files. Only obsolete.txt and the plugins folder are absent
        // from it, which the tests expect as the two deletes.
        const Bytes updater = vntest::fixture("elf/elf32x86.pie");
        const Bytes client = vntest::fixture("elf/elf32x86.so");
        // Old and new noise come from different randomBytes arguments (1 and 7), and the tests
        // expect no patch to pay off for it.
        const Bytes random = vntest::randomBytes(6000, 7);
        put(oldTree, "update", updater);
        put(newTree, "update", touched(updater));
        put(oldTree, "bin/vn3client_linux_x86", client);
        put(newTree, "bin/vn3client_linux_x86", touched(client));
        put(oldTree, "lib/libvoice.so.4", vntest::fixture("release/libvoice-1.so"));
        put(newTree, "lib/libvoice.so.4", vntest::fixture("release/libvoice-2.so"));
        put(oldTree, "readme.txt", text("unchanged", 200));
        put(newTree, "readme.txt", text("unchanged", 200));
        put(oldTree, "notes.txt", text("notes", 400));
        put(newTree, "notes.txt", text("notes", 401));
        put(oldTree, "data/noise.bin", vntest::randomBytes(6000, 1));
        put(newTree, "data/noise.bin", random);
        put(newTree, "docs/manual.txt", text("manual", 300));
        put(newTree, "newdir/sub/added.txt", text("added", 50));
        put(newTree, "translations/update_de.qm", text("de", 20));
        put(oldTree, "obsolete.txt", text("gone", 3));
        put(oldTree, "plugins/old/a.so", client);
        put(oldTree, "plugins/old/b.txt", text("b", 3));
    }

    std::string payload(const QString &name) const
    {
        // Payloads are looked up under version 42, which writerFor sets, and the "files" section
        // the descriptions use.
        return channel + "/42/files/" + name.toStdString();
    }
};

ReleaseWriter writerFor(const Trees &t)
{
    // Every caller gets version 42 and fakeSign; tests add rules or overrides to the returned
    // writer before write.
    ReleaseWriter writer;
    writer.setOldTree(QString::fromStdString(t.oldTree));
    writer.setNewTree(QString::fromStdString(t.newTree));
    writer.setChannelDir(QString::fromStdString(t.channel));
    writer.setVersion(42);
    writer.setSigner(fakeSign);
    return writer;
}

// The file a client gets from a payload: what the updater does with each.
Bytes restore(const Trees &t, const ReleaseWriter::FileRecord &f, bool throughPatch)
{
    vntest::TempDir scratch;
    const std::string out = scratch.file("out");
    // Through a patch, the patch payload is applied to the old tree's file, as a client on the old
    // version would do. Otherwise the packed payload is decoded by its kind, and any kind other
    // than plain or gzip is read as an LZMA container. Each failure returns empty bytes, so the
    // equality checks fail.
    if (throughPatch) {
        if (vnpatch::ApplyEnsemblePatchFiles(t.oldTree + "/" + f.path.toStdString(), t.payload(f.patchName), out) !=
            vnpatch::PATCH_OK)
            return {};
        return vntest::readFile(out);
    }
    switch (f.packedKind) {
    case ReleaseWriter::PLAIN:
        return vntest::readFile(t.payload(f.packedName));
    case ReleaseWriter::GZIP:
        return gunzip(t.payload(f.packedName));
    default:
        if (!vnpatch::DecompressLzmaFile(t.payload(f.packedName), out))
            return {};
        return vntest::readFile(out);
    }
}

QStringList fields(QSettings &ini, const QString &key)
{
    // Splits a value on "::": two fields for a plain line, five for packed and patch lines.
    return ini.value(key).toString().split("::");
}

TEST(ReleaseWriter, EveryPayloadRebuildsTheNewTreeAndEveryLineSaysSo)
{
    Trees t;
    ReleaseWriter writer = writerFor(t);
    // The gzip rule makes docs/manual.txt go through the gzip branch of restore.
    writer.addPackRule("docs/*", ReleaseWriter::PACK_GZIP);
    ASSERT_TRUE(writer.write()) << writer.errorString().toStdString();

    QSettings ini(QString::fromStdString(t.channel + "/42/vn3_client_linux_x86.ini"), QSettings::IniFormat);
    ini.beginGroup("files");
    QStringList expectedKeys;
    for (const ReleaseWriter::FileRecord &f : writer.files()) {
        SCOPED_TRACE(f.path.toStdString());
        const Bytes wanted = vntest::readFile(t.newTree + "/" + f.path.toStdString());
        EXPECT_EQ(restore(t, f, false), wanted);
        // The recorded packed size must match the payload file on disk.
        EXPECT_EQ(f.packedSize, QFileInfo(QString::fromStdString(t.payload(f.packedName))).size());

        const QStringList line = fields(ini, f.packedName);
        expectedKeys << f.packedName;
        // A plain payload's key is its install path and its line has only the content digest and
        // size. A packed line leads with the payload's own digest and size.
        if (f.packedKind == ReleaseWriter::PLAIN) {
            EXPECT_EQ(f.packedName, f.path);
            EXPECT_EQ(line, (QStringList{sha512(wanted), QString::number(wanted.size())}));
        } else {
            ASSERT_EQ(line.size(), 5);
            EXPECT_EQ(line[0], sha512(vntest::readFile(t.payload(f.packedName))));
            EXPECT_EQ(line[1], QString::number(f.packedSize));
            EXPECT_EQ(line.mid(2), (QStringList{sha512(wanted), QString::number(wanted.size()), f.path}));
        }
        if (f.hasPatch()) {
            expectedKeys << f.patchName;
            EXPECT_TRUE(f.patchName.endsWith("_patch_"));
            EXPECT_NE(f.packedKind, ReleaseWriter::PLAIN) << "a patch line needs a packed line beside it";
            EXPECT_EQ(restore(t, f, true), wanted);
            const Bytes old = vntest::readFile(t.oldTree + "/" + f.path.toStdString());
            const QStringList patch = fields(ini, f.patchName);
            EXPECT_EQ(patch, (QStringList{sha512(vntest::readFile(t.payload(f.patchName))),
                                          QString::number(f.patchSize), sha512(old), QString::number(old.size()),
                                          f.path}));
        }
    }
    // The expected keys are sorted to line up with allKeys, so equality means each key in [files]
    // belongs to a record and each record's payloads have keys.
    expectedKeys.sort();
    EXPECT_EQ(ini.allKeys(), expectedKeys) << "no line without a payload, no payload without a line";
    ini.endGroup();

    ini.beginGroup("delete");
    std::map<std::string, int> deletes;
    for (const QString &key : ini.allKeys())
        deletes[key.toStdString()] = ini.value(key).toInt();
    // plugins is expected as one recursive delete (2) rather than a line for each file, since none
    // of its files remain.
    EXPECT_EQ(deletes, (std::map<std::string, int>{{"obsolete.txt", 1}, {"plugins", 2}}));
    ini.endGroup();
    EXPECT_EQ(ini.childGroups(), (QStringList{"delete", "files"}));

    QSettings updater(QString::fromStdString(t.channel + "/42/update_linux_x86.ini"), QSettings::IniFormat);
    EXPECT_EQ(updater.childGroups(), QStringList{"files"}) << "step one deletes nothing";
    QStringList updaterTargets;
    updater.beginGroup("files");
    for (const QString &key : updater.allKeys()) {
        const QStringList line = fields(updater, key);
        // Patch keys are skipped. A packed line names its install path in the fifth field; a plain
        // line's key is the path.
        if (!key.endsWith("_patch_"))
            updaterTargets << (line.size() == 5 ? line[4] : key);
        EXPECT_EQ(updater.value(key), ini.value("files/" + key)) << "the same payload as the client's line";
    }
    // Step one carries only the updater and its translation, and its lines match the client's byte
    // for byte, so both descriptions share the same payloads.
    EXPECT_EQ(updaterTargets, (QStringList{"translations/update_de.qm", "update"}));

    for (const char *name : {"vn3_client_linux_x86.ini", "update_linux_x86.ini"}) {
        SCOPED_TRACE(name);
        const std::string base = t.channel + "/42/" + name;
        vntest::TempDir scratch;
        // The packed description must unpack to exactly the plain one.
        ASSERT_TRUE(vnpatch::DecompressLzmaFile(base + "._lzma2_", scratch.file("ini")));
        EXPECT_EQ(vntest::readFile(scratch.file("ini")), vntest::readFile(base));
        EXPECT_EQ(vntest::readFile(base + ".sig"), vntest::bytesOf("signed"));
    }
    // Only the version folder may be left in the channel, hidden entries included.
    EXPECT_EQ(QDir(QString::fromStdString(t.channel)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"42"});
}

TEST(ReleaseWriter, EachFileGetsItsSmallestDownload)
{
    Trees t;
    ReleaseWriter writer = writerFor(t);
    writer.addPackRule("notes.txt", ReleaseWriter::PACK_PLAIN);
    writer.addPackRule("docs/*", ReleaseWriter::PACK_GZIP);
    writer.addPackRule("readme.txt", ReleaseWriter::PACK_LZMA);
    writer.addPackRule("empty/by-rule.txt", ReleaseWriter::PACK_LZMA);
    // Two empty files, one under an LZMA rule and one with no rule; the rows below expect both to
    // ship plain.
    put(t.newTree, "empty/by-rule.txt", {});
    put(t.newTree, "empty/smallest.txt", {});
    ASSERT_TRUE(writer.write()) << writer.errorString().toStdString();

    struct Row
    {
        const char *path;
        ReleaseWriter::PayloadKind packed;
        bool changed;
    };
    const Row rows[] = {
        {"data/noise.bin", ReleaseWriter::PLAIN, true},      // incompressible: neither packing nor a patch helps
        {"docs/manual.txt", ReleaseWriter::GZIP, false},     // rule
        {"readme.txt", ReleaseWriter::LZMA_STORED, false},   // rule, unchanged: no patch
        {"update", ReleaseWriter::LZMA_EXECUTABLES, true},   // an executable is stored through its element
        {"newdir/sub/added.txt", ReleaseWriter::LZMA_STORED, false},
        {"empty/by-rule.txt", ReleaseWriter::PLAIN, false},  // no container of nothing, whatever the rule
        {"empty/smallest.txt", ReleaseWriter::PLAIN, false},
    };
    std::map<QString, ReleaseWriter::FileRecord> byPath;
    // Records are indexed by install path so rows and later checks can look them up.
    for (const auto &f : writer.files())
        byPath[f.path] = f;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        const auto &f = byPath.at(row.path);
        EXPECT_EQ(ReleaseWriter::kindName(f.packedKind), ReleaseWriter::kindName(row.packed));
        EXPECT_EQ(f.changed, row.changed);
    }
    EXPECT_FALSE(byPath.at("data/noise.bin").hasPatch());
    // Code that moved: the element patch beats the raw one.
    EXPECT_EQ(byPath.at("lib/libvoice.so.4").patchKind, ReleaseWriter::ELEMENT_PATCH);

    // A changed file downloads the least of its packed form and both patches;
    // executables have an element patch to compare.
    for (const char *path : {"update", "bin/vn3client_linux_x86", "lib/libvoice.so.4", "notes.txt"}) {
        SCOPED_TRACE(path);
        const auto &f = byPath.at(path);
        // Every changed file listed here must have a zero-element patch size; -1 marks a size
        // never computed, as the limit test shows.
        ASSERT_GE(f.zeroElementPatchSize, 0);
        if (QString(path) != "notes.txt") {
            EXPECT_GE(f.elementPatchSize, 0);
        }
        // least is the smaller patch, e.g. 900 against an element patch of 300 gives 300. A record
        // with a patch must download exactly that, one without must download its packed size, and
        // neither may exceed least.
        qint64 least = f.zeroElementPatchSize;
        if (f.elementPatchSize >= 0)
            least = std::min(least, f.elementPatchSize);
        EXPECT_EQ(f.downloadSize(), f.hasPatch() ? least : f.packedSize);
        EXPECT_LE(f.downloadSize(), least);
        if (f.hasPatch()) {
            // The patch kind must name whichever of the two sizes was chosen.
            EXPECT_EQ(f.patchKind, f.patchSize == f.elementPatchSize ? ReleaseWriter::ELEMENT_PATCH
                                                                     : ReleaseWriter::ZERO_ELEMENT_PATCH);
        }
    }
    // Shipped plain by rule, but a one-line change patches far cheaper: the
    // patch line then needs a packed line, so the file is packed after all.
    const auto &notes = byPath.at("notes.txt");
    EXPECT_TRUE(notes.hasPatch());
    EXPECT_NE(notes.packedKind, ReleaseWriter::PLAIN);
    // With notes.txt packed, no payload may remain under its bare install name.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(t.payload("notes.txt"))));
}

TEST(ReleaseWriter, RefusesAndLeavesNothingBehind)
{
    struct Row
    {
        const char *name;
        std::function<void(Trees &, ReleaseWriter &)> setup;
        const char *error;
    };
    // Each row sets up one fault on a fresh Trees and names a fragment of the error it must cause.
    const std::vector<Row> rows = {
        {"existing version folder", [](Trees &t, ReleaseWriter &) { QDir().mkpath(QString::fromStdString(t.channel + "/42")); },
         "exists already"},
        {"missing new tree", [](Trees &, ReleaseWriter &w) { w.setNewTree("/nonexistent/vnrelease"); }, "is not a folder"},
        {"symbolic link", [](Trees &t, ReleaseWriter &) {
             // The link target is relative, pointing at readme.txt in the same folder.
             QFile::link("readme.txt", QString::fromStdString(t.newTree + "/link.txt"));
         }, "symbolic link"},
        {"updater file missing", [](Trees &, ReleaseWriter &w) { w.setUpdaterFiles({"update", "updater.so"}); },
         "updater file updater.so"},
        {"signer fails", [](Trees &, ReleaseWriter &w) {
             w.setSigner([](const QString &, QString *error) { *error = "no key"; return false; });
         }, "no key"},
        {"file becomes a folder", [](Trees &t, ReleaseWriter &) { put(t.newTree, "obsolete.txt/inner", {1}); },
         "obsolete.txt is a file in the old tree"},
        {"download takes another file's name", [](Trees &t, ReleaseWriter &w) {
             put(t.newTree, "notes.txt.gz", {1, 2, 3});
             w.addPackRule("notes.txt", ReleaseWriter::PACK_GZIP);
             // Patches are off, so only the gzip rule decides notes.txt's download; its name
             // notes.txt.gz is already a file in the new tree.
             w.setPatchesEnabled(false);
         }, "notes.txt.gz would take the name"},
        {"field separator in a name", [](Trees &t, ReleaseWriter &) { put(t.newTree, "a::b", {1}); },
         "cannot name this path"},
        {"backslash in a name", [](Trees &t, ReleaseWriter &) { put(t.newTree, "dir\\file", {1}); },
         "cannot name this path"},
        {"name of a patch line", [](Trees &t, ReleaseWriter &) { put(t.newTree, "notes_patch_", {1}); },
         "cannot name this path"},
        {"section named delete", [](Trees &, ReleaseWriter &w) { w.setSection("delete"); }, "section"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Trees t;
        ReleaseWriter writer = writerFor(t);
        row.setup(t, writer);
        // A version folder made by the setup must survive, but empty; otherwise the channel must
        // end up empty.
        const bool hadVersion = QFileInfo::exists(QString::fromStdString(t.channel + "/42"));
        EXPECT_FALSE(writer.write());
        EXPECT_TRUE(writer.errorString().contains(row.error)) << writer.errorString().toStdString();
        const QStringList left =
            QDir(QString::fromStdString(t.channel)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        EXPECT_EQ(left, hadVersion ? QStringList{"42"} : QStringList{});
        if (hadVersion) {
            EXPECT_TRUE(QDir(QString::fromStdString(t.channel + "/42")).isEmpty());
        }
    }
}

} // namespace

namespace {

TEST(ReleaseWriter, TakesFoldersRelativeToTheWorkingFolder)
{
    Trees t;
    const QString before = QDir::currentPath();
    // Folders are given relative to the temporary folder made current here.
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(t.dir.path())));
    ReleaseWriter writer;
    writer.setOldTree("old");
    writer.setNewTree("new");
    writer.setChannelDir("channel");
    writer.setVersion(42);
    writer.setSigner(fakeSign);
    const bool written = writer.write();
    // The working folder is restored before any assertion can return early, so later tests keep
    // their own.
    QDir::setCurrent(before);
    ASSERT_TRUE(written) << writer.errorString().toStdString();
    // Nine files and two deletes, as the Trees fixture gives.
    EXPECT_EQ(writer.files().size(), 9);
    EXPECT_EQ(writer.deletes().size(), 2);
}

} // namespace

namespace {

// The settings beside the program are the user's (and the session's): a
// release neither ships nor deletes them.
TEST(ReleaseWriter, LeavesTheUserSettingsOut)
{
    // Covers update.ini present only in the old tree, where it would otherwise be deleted, and in
    // both, where it would otherwise ship. sub/update.ini shows that only the top-level one is
    // left out.
    for (const bool newHasSettings : {false, true}) {
        SCOPED_TRACE(newHasSettings ? "settings in both trees" : "settings in the old tree only");
        Trees t;
        put(t.oldTree, "update.ini", vntest::bytesOf("[update]\nstreams=3\n"));
        if (newHasSettings)
            put(t.newTree, "update.ini", vntest::bytesOf("[update]\nstreams=6\n"));
        put(t.newTree, "sub/update.ini", vntest::bytesOf("a data file of the same name"));
        ReleaseWriter writer = writerFor(t);
        ASSERT_TRUE(writer.write()) << writer.errorString().toStdString();
        QStringList paths;
        for (const auto &f : writer.files())
            paths << f.path;
        EXPECT_FALSE(paths.contains("update.ini"));
        EXPECT_TRUE(paths.contains("sub/update.ini"));
        for (const auto &d : writer.deletes())
            EXPECT_NE(d.path, "update.ini");
    }
}

TEST(ReleaseWriter, FilesAboveThePatchLimitShipPacked)
{
    Trees t;
    ReleaseWriter writer = writerFor(t);
    writer.setMaxPatchedFileSize(10000); // notes.txt (about 4 kB) stays below, the library above
    ASSERT_TRUE(writer.write()) << writer.errorString().toStdString();
    // Above the limit no patch is tried: both patch sizes stay -1 and the changed library ships
    // packed.
    for (const auto &f : writer.files()) {
        if (f.path == "notes.txt") {
            EXPECT_TRUE(f.hasPatch());
        } else if (f.path == "lib/libvoice.so.4") {
            EXPECT_TRUE(f.changed);
            EXPECT_FALSE(f.hasPatch());
            EXPECT_EQ(f.elementPatchSize, -1);
            EXPECT_EQ(f.zeroElementPatchSize, -1);
        }
    }
}

} // namespace

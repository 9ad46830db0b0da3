#include "makedownloadreplacelisttaskspecification.h"

#include "configuration.h"
#include "debugcapture.h"
#include "filebytes.h"
#include "fileplacetaskspecification.h"
#include "installedfile.h"
#include "stagedfile.h"
#include "testrelease.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using vntest::sha512Hex;

namespace {

using Files = std::map<QString, QByteArray>;
const QByteArray kDir = "<dir>";

const QByteArray kA = "alpha file";
const QByteArray kOld = "installed version";
const QByteArray kNew = "new version of it";
const QByteArray kPacked = "packed bytes";
const QByteArray kPatch = "patch bytes";

// A packed line for x.so, made from kNew and packed as kPacked.
QByteArray packedLine(const QString &key, const QString &installPath)
{
    return (key + "=" + sha512Hex(kPacked) + "::12::" + sha512Hex(kNew) + "::17::" + installPath + "\n").toUtf8();
}

QByteArray patchLine(const QString &key, const QString &installPath, const QByteArray &source = kOld)
{
    return (key + "=" + sha512Hex(kPatch) + "::11::" + sha512Hex(source) + "::17::" + installPath + "\n").toUtf8();
}

QByteArray plainLine(const QString &installPath, const QByteArray &content = kA)
{
    return (installPath + "=" + sha512Hex(content) + "::" + QString::number(content.size()) + "\n").toUtf8();
}

void writeFiles(const QString &dir, const Files &files)
{
    for (const auto &f : files) {
        const QString path = dir + "/" + f.first;
        if (f.second == kDir) {
            QDir().mkpath(path);
            continue;
        }
        ASSERT_TRUE(vntest::writeBytes(path, f.second));
    }
}

void configure(Configuration &config, int step, const QString &tempDir, const QString &installDir)
{
    config.m_clientUpdate = step == 2 ? 1 : 0;
    config.m_tempDir = tempDir;
    config.m_installDir = installDir;
}

// Runs the compilation on this thread, collecting its messages.
bool compile(Configuration &config, DownloadReplaceList *lists, QStringList *messages)
{
    MakeDownloadReplaceListFunc func(&config, lists);
    QObject::connect(&func, &ASyncFunc::message, [messages](const QString &text) { *messages << text; });
    return func.run();
}

struct Row
{
    std::string name;
    int step; // 1 or 2
    QByteArray ini;
    Files installed;
    Files temp;
    bool ok;
    QStringList downloads; // "section/name:size:checksum start"
    QStringList replaces;  // "name|target|patchName|checksum start"
    QStringList deletes;   // "path" or "path|r"
    QStringList messages;  // each among the messages
    Files tempAfter;       // files the temporary directory holds afterwards
    QStringList debug = {}; // each among the diagnostic lines
};

QString shortSha(const QByteArray &bytes)
{
    return sha512Hex(bytes).left(8);
}

std::ostream &operator<<(std::ostream &os, const Row &row)
{
    return os << row.name;
}

const QString kInvalid = QStringLiteral("Warning: product ini contains invalid line in section %1");

std::vector<Row> rows()
{
    std::vector<Row> r;
    // Field counts.
    r.push_back({"ThreeFieldsFail", 2, "[sec]\nf=aa::1::x\n" + plainLine("g"), {}, {}, false, {}, {}, {},
                 {kInvalid.arg("sec")}, {}});
    r.push_back({"EmptyMiddleFieldMakesThreeAndFails", 2, "[sec]\nf=a::::b\n", {}, {}, false, {}, {}, {},
                 {kInvalid.arg("sec")}, {}});
    r.push_back({"FourFieldPatchLineFailsEvenInDelete", 2, "[delete]\nx_patch_=a::1::b::2\n", {}, {}, false, {},
                 {}, {}, {kInvalid.arg("delete")}, {}});
    // Plain files.
    r.push_back({"PlainMissingIsDownloadedAndReplaced", 2, "[sec]\n" + plainLine("lib/a.txt"), {}, {}, true,
                 {"sec/lib/a.txt:10:" + shortSha(kA)}, {"lib/a.txt|||" + shortSha(kA)}, {}, {}, {}});
    r.push_back({"PlainAlreadyDownloadedIsOnlyReplaced", 2, "[sec]\n" + plainLine("lib/a.txt"), {},
                 {{"lib/a.txt", kA}}, true, {}, {"lib/a.txt|||" + shortSha(kA)}, {}, {}, {}});
    r.push_back({"PlainLeftoverWithOtherContentIsDownloadedAgain", 2, "[sec]\n" + plainLine("a.txt"), {},
                 {{"a.txt", "stale"}}, true, {"sec/a.txt:10:" + shortSha(kA)}, {"a.txt|||" + shortSha(kA)}, {}, {},
                 {}});
    r.push_back({"PlainUpToDateListsNothing", 2, "[sec]\n" + plainLine("a.txt"), {{"a.txt", kA}}, {}, true, {}, {},
                 {}, {}, {}});
    r.push_back({"PlainThatDiffersIsReplaced", 2, "[sec]\n" + plainLine("a.txt"), {{"a.txt", "old"}}, {}, true,
                 {"sec/a.txt:10:" + shortSha(kA)}, {"a.txt|||" + shortSha(kA)}, {}, {}, {}});
    // Packed files.
    r.push_back({"PackedUpToDateInStepTwoListsNothing", 2, "[sec]\n" + packedLine("x.gz", "bin/x.so"),
                 {{"bin/x.so", kNew}}, {}, true, {}, {}, {}, {}, {}});
    r.push_back({"PackedUpToDateInStepOneIsCopiedToTemp", 1, "[sec]\n" + packedLine("x.gz", "bin/x.so"),
                 {{"bin/x.so", kNew}}, {}, true, {}, {}, {}, {}, {{"bin/x.so", kNew}}});
    r.push_back({"StepOneOverwritesABadLeftover", 1, "[sec]\n" + packedLine("x.gz", "bin/x.so"),
                 {{"bin/x.so", kNew}}, {{"bin/x.so", "tampered"}}, true, {}, {}, {}, {}, {{"bin/x.so", kNew}}});
    r.push_back({"PackedMissingIsDownloaded", 2, "[sec]\n" + packedLine("x.gz", "bin/x.so"), {}, {}, true,
                 {"sec/x.gz:12:" + shortSha(kPacked)}, {"x.gz|bin/x.so||" + shortSha(kNew)}, {}, {}, {}});
    // Patches.
    r.push_back({"PatchWhoseSourceMatchesIsDownloaded", 2,
                 "[sec]\n" + packedLine("x.gz", "x.so") + patchLine("x_patch_", "x.so"), {{"x.so", kOld}}, {}, true,
                 {"sec/x_patch_:11:" + shortSha(kPatch)}, {"x.gz|x.so|x_patch_|" + shortSha(kNew)}, {}, {}, {},
                 // The queued line names the file line, also when its patch travels.
                 {"Found patch for \"x.gz\" \"%1/x.so\"", "Queueing download: \"x.gz\""}});
    r.push_back({"PatchWhoseSourceDiffersFallsBackToPacked", 2,
                 "[sec]\n" + packedLine("x.gz", "x.so") + patchLine("x_patch_", "x.so"), {{"x.so", "other"}}, {},
                 true, {"sec/x.gz:12:" + shortSha(kPacked)}, {"x.gz|x.so||" + shortSha(kNew)}, {}, {}, {}});
    r.push_back({"LastPatchLineForAnInstallPathWins", 2,
                 "[sec]\n" + packedLine("x.gz", "x.so") + patchLine("b_patch_", "x.so") + patchLine("a_patch_", "x.so"),
                 {{"x.so", kOld}}, {}, true, {"sec/b_patch_:11:" + shortSha(kPatch)},
                 {"x.gz|x.so|b_patch_|" + shortSha(kNew)}, {}, {}, {}});
    r.push_back({"PatchInAnotherGroupIsNotUsed", 2,
                 "[other]\n" + patchLine("x_patch_", "x.so") + "[sec]\n" + packedLine("x.gz", "x.so"),
                 {{"x.so", kOld}}, {}, true, {"sec/x.gz:12:" + shortSha(kPacked)}, {"x.gz|x.so||" + shortSha(kNew)},
                 {}, {}, {}});
    // Deletions.
    r.push_back({"DeleteValues", 2, "[delete]\nd=2\nf=1\ng=word\nmissing=2\n",
                 {{"d/inner", "x"}, {"f", "x"}, {"g", "x"}}, {}, true, {}, {}, {"d|r", "f", "g"}, {}, {}});
    r.push_back({"GroupDeleteInOtherCaseIsASection", 2, "[Delete]\n" + plainLine("a.txt"), {}, {}, true,
                 {"Delete/a.txt:10:" + shortSha(kA)}, {"a.txt|||" + shortSha(kA)}, {}, {}, {}});
    // Names that would lead outside: warned about and skipped, the rest of
    // the description still counts.
    const QString good = "sec/good:10:" + shortSha(kA);
    const QString goodReplace = "good|||" + shortSha(kA);
    r.push_back({"DotDotKeySkipped", 2, "[sec]\n" + plainLine("../evil") + plainLine("good"), {}, {}, true, {good},
                 {goodReplace}, {}, {kInvalid.arg("sec")}, {}});
    r.push_back({"EscapedDotDotKeySkipped", 2, "[sec]\n" + plainLine("%2E%2E/evil") + plainLine("good"), {}, {},
                 true, {good}, {goodReplace}, {}, {kInvalid.arg("sec")}, {}});
    r.push_back({"DotKeySkipped", 2, "[sec]\n" + plainLine("a/./b") + plainLine("good"), {}, {}, true, {good},
                 {goodReplace}, {}, {kInvalid.arg("sec")}, {}});
    r.push_back({"AbsoluteInstallPathSkipped", 2, "[sec]\n" + packedLine("x.gz", "/tmp/evil") + plainLine("good"),
                 {}, {}, true, {good}, {goodReplace}, {}, {kInvalid.arg("sec")}, {}});
    r.push_back({"DotDotInstallPathSkipped", 2, "[sec]\n" + packedLine("x.gz", "a/../../evil") + plainLine("good"),
                 {}, {}, true, {good}, {goodReplace}, {}, {kInvalid.arg("sec")}, {}});
    r.push_back({"DotDotSectionSkipped", 2, "[..]\n" + plainLine("evil") + "[sec]\n" + plainLine("good"), {}, {},
                 true, {good}, {goodReplace}, {}, {kInvalid.arg("..")}, {}});
    r.push_back({"EscapedDotDotSectionSkipped", 2, "[%2E%2E]\n" + plainLine("evil") + "[sec]\n" + plainLine("good"),
                 {}, {}, true, {good}, {goodReplace}, {}, {kInvalid.arg("..")}, {}});
    r.push_back({"DotDotPatchKeySkipped", 2,
                 "[sec]\n" + packedLine("x.gz", "x.so") + patchLine("..%2Fx_patch_", "x.so"), {{"x.so", kOld}}, {},
                 true, {"sec/x.gz:12:" + shortSha(kPacked)}, {"x.gz|x.so||" + shortSha(kNew)}, {},
                 {kInvalid.arg("sec")}, {}});
    r.push_back({"EscapingDeleteKeysSkipped", 2, "[delete]\n..%2Foutside=2\n%2Fetc%2Fpasswd=1\n.=2\nf=1\n",
                 {{"f", "x"}}, {}, true, {}, {}, {"f"}, {kInvalid.arg("delete")}, {}});
    // A NUL (decoded from "%U0000" in a key, from "\0" in a value, or raw)
    // or another control character in a name: the system would take the path
    // as ending before it.
    const QString nul = QString(QChar(0));
    r.push_back({"NulInstallPathSkipped", 2, "[sec]\n" + packedLine("x.gz", "sub\\0x") + plainLine("good"),
                 {{"sub", kDir}}, {}, true, {good}, {goodReplace}, {}, {kInvalid.arg("sec")}, {}});
    r.push_back({"RawNulKeySkipped", 2, "[sec]\n" + plainLine("sub") + QByteArray("sub\0x", 5) + plainLine("") +
                 plainLine("good"), {{"sub", kDir}}, {}, true, {good, "sec/sub:10:" + shortSha(kA)},
                 {goodReplace, "sub|||" + shortSha(kA)}, {}, {kInvalid.arg("sec")}, {}});
    r.push_back({"NulSectionSkipped", 2, "[sec%U0000]\n" + plainLine("evil") + "[sec]\n" + plainLine("good"),
                 {}, {}, true, {good}, {goodReplace}, {}, {kInvalid.arg("sec" + nul)}, {}});
    r.push_back({"NulPatchInstallPathSkipped", 2,
                 "[sec]\n" + packedLine("x.gz", "x.so") + patchLine("x_patch_", "x.so" + nul), {{"x.so", kOld}}, {},
                 true, {"sec/x.gz:12:" + shortSha(kPacked)}, {"x.gz|x.so||" + shortSha(kNew)}, {},
                 {kInvalid.arg("sec")}, {}});
    r.push_back({"NulDeleteKeySkipped", 2, "[delete]\nsounds%U0000=2\nsounds%U0000x=1\nf=1\n",
                 {{"sounds/ring.raw", "x"}, {"f", "x"}}, {}, true, {}, {}, {"f"}, {kInvalid.arg("delete")}, {}});
    r.push_back({"ControlCharacterKeySkipped", 2, "[sec]\n" + plainLine("a%U001Fb") + plainLine("good"), {}, {},
                 true, {good}, {goodReplace}, {}, {kInvalid.arg("sec")}, {}});
    // The ini reader splits a value at unquoted commas and drops the blanks
    // beside them: only a value that its pieces give back is taken.
    r.push_back({"CommaAndBlankInValueIsInvalid", 2, "[sec]\n" + packedLine("x.gz", "dir/a, b.txt"), {}, {},
                 false, {}, {}, {}, {kInvalid.arg("sec")}, {}});
    r.push_back({"CommaAndBlankInPatchValueIsInvalid", 2,
                 "[sec]\n" + packedLine("x.gz", "x.so") + patchLine("x_patch_", "x.so ,y"), {{"x.so", kOld}}, {},
                 false, {}, {}, {}, {kInvalid.arg("sec")}, {}});
    r.push_back({"BareCommaInValueIsKept", 2,
                 ("[sec]\nx.gz = " + sha512Hex(kPacked) + "::12::" + sha512Hex(kNew) + "::17::dir/a,,b.txt \n")
                     .toUtf8(),
                 {}, {}, true, {"sec/x.gz:12:" + shortSha(kPacked)}, {"x.gz|dir/a,,b.txt||" + shortSha(kNew)}, {}, {},
                 {}});
    // How the release tool writes such a value.
    r.push_back({"QuotedCommaAndBlankInValueIsKept", 2,
                 ("[sec]\nx.gz=\"" + sha512Hex(kPacked) + "::12::" + sha512Hex(kNew) + "::17::dir/a, b.txt\"\n")
                     .toUtf8(),
                 {}, {}, true, {"sec/x.gz:12:" + shortSha(kPacked)}, {"x.gz|dir/a, b.txt||" + shortSha(kNew)}, {}, {},
                 {}});
    r.push_back({"CommaAndBlankInKeyIsKept", 2, "[sec]\n" + plainLine("dir/a, b.txt"), {}, {}, true,
                 {"sec/dir/a, b.txt:10:" + shortSha(kA)}, {"dir/a, b.txt|||" + shortSha(kA)}, {}, {}, {}});
    // A value with a comma is read from the file's own text, which has to be
    // the line that the ini reader kept.
    r.push_back({"ByteOrderMarkBeforeFirstGroup", 2, "\xEF\xBB\xBF[sec]\n" + packedLine("x.gz", "dir/x,y.txt"), {},
                 {}, true, {"sec/x.gz:12:" + shortSha(kPacked)}, {"x.gz|dir/x,y.txt||" + shortSha(kNew)}, {}, {}, {}});
    r.push_back({"ByteOrderMarkMakesValuesUtf8", 2,
                 "\xEF\xBB\xBF[sec]\n" + packedLine("x.gz", QString::fromUtf8("dir/\xC3\xA4,y.txt")), {}, {}, true,
                 {"sec/x.gz:12:" + shortSha(kPacked)}, {QString::fromUtf8("x.gz|dir/\xC3\xA4,y.txt||") + shortSha(kNew)},
                 {}, {}, {}});
    r.push_back({"CommaBeforeAtInValueIsKept", 2, "[sec]\n" + packedLine("x.gz", "dir/icon,@2x.png"), {}, {}, true,
                 {"sec/x.gz:12:" + shortSha(kPacked)}, {"x.gz|dir/icon,@2x.png||" + shortSha(kNew)}, {}, {}, {}});
    // A form feed does not start a line for the ini reader: "[other]" is no
    // group, and x.gz belongs to sec.
    r.push_back({"FormFeedBeforeGroupHeading", 2,
                 "[sec]\n" + plainLine("good") + "\f[other]\n" + packedLine("x.gz", "dir/x,y.txt"), {}, {}, true,
                 {good, "sec/x.gz:12:" + shortSha(kPacked)}, {goodReplace, "x.gz|dir/x,y.txt||" + shortSha(kNew)}, {},
                 {}, {}});
    // Both lines name sec/dir/x.gz; the ini reader keeps the one of the
    // group "sec/dir", which sorts after "sec", wherever it stands.
    r.push_back({"SameKeyFromTwoGroups", 2,
                 "[sec\\dir]\n" + packedLine("x.gz", "a,b.txt") + "[sec]\n" + packedLine("dir\\x.gz", "a,c.txt"), {},
                 {}, true, {"sec/dir/x.gz:12:" + shortSha(kPacked)}, {"dir/x.gz|a,b.txt||" + shortSha(kNew)}, {}, {},
                 {}});
    return r;
}

class ListCompilation : public ::testing::TestWithParam<Row>
{
};

TEST_P(ListCompilation, AgainstInstallTree)
{
    const Row &row = GetParam();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString tempDir = root.path() + "/temp";
    const QString installDir = root.path() + "/install";
    QDir().mkpath(tempDir);
    QDir().mkpath(installDir);
    writeFiles(installDir, row.installed);
    writeFiles(tempDir, row.temp);
    // Something outside both directories that an escaping name would reach.
    writeFiles(root.path(), {{"outside", "outside"}});

    Configuration config;
    configure(config, row.step, tempDir, installDir);
    const QString iniName = row.step == 2 ? vntest::clientIniName() : vntest::updaterIniName();
    writeFiles(tempDir, {{iniName, row.ini}});

    DownloadReplaceList lists;
    lists.downloads.append(DownloadEntry{"stale", "stale", "", 1});
    QStringList messages;
    QStringList debugLines;
    {
        DebugCapture debug;
        EXPECT_EQ(compile(config, &lists, &messages), row.ok);
        debugLines = debug.lines();
    }

    for (const QString &expected : row.messages)
        EXPECT_TRUE(messages.contains(expected)) << expected.toStdString() << " not in "
                                                 << messages.join(" | ").toStdString();
    for (const QString &line : row.debug) {
        const QString expected = line.arg(installDir);
        EXPECT_TRUE(debugLines.contains(expected)) << expected.toStdString() << " not in "
                                                   << debugLines.join(" | ").toStdString();
    }
    if (row.ok) {
        QStringList downloads, replaces, deletes;
        for (const DownloadEntry &d : qAsConst(lists.downloads))
            downloads << d.section + "/" + d.name + ":" + QString::number(d.size) + ":" + d.checksum.left(8);
        for (const ReplaceEntry &e : qAsConst(lists.replaces))
            replaces << e.name + "|" + e.target + "|" + e.patchName + "|" + e.checksum.left(8);
        for (const DeleteEntry &e : qAsConst(lists.deletes))
            deletes << e.path + (e.recursive ? "|r" : "");
        EXPECT_EQ(downloads, row.downloads);
        EXPECT_EQ(replaces, row.replaces);
        EXPECT_EQ(deletes, row.deletes);
    }
    for (const auto &f : row.tempAfter)
        EXPECT_EQ(vntest::readBytes(tempDir + "/" + f.first), f.second) << f.first.toStdString();
    EXPECT_EQ(vntest::readBytes(root.path() + "/outside"), QByteArray("outside"));
}

INSTANTIATE_TEST_SUITE_P(Lines, ListCompilation, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

struct EmptyRow
{
    const char *name;
    const char *ini; // nullptr: no file at all
};

class EmptyDescription : public ::testing::TestWithParam<EmptyRow>
{
};

TEST_P(EmptyDescription, FailsWithNoFiles)
{
    QTemporaryDir root;
    Configuration config;
    configure(config, 2, root.path(), root.path());
    if (GetParam().ini)
        writeFiles(root.path(), {{vntest::clientIniName(), GetParam().ini}});
    DownloadReplaceList lists;
    QStringList messages;
    EXPECT_FALSE(compile(config, &lists, &messages));
    EXPECT_EQ(messages, QStringList({"Compiling download and replace list for client", "No files in product ini"}));
}

INSTANTIATE_TEST_SUITE_P(Descriptions, EmptyDescription,
                         ::testing::Values(EmptyRow{"Missing", nullptr}, EmptyRow{"Empty", ""},
                                           EmptyRow{"KeysBeforeFirstGroupOnly", "a=b::1\n"}),
                         [](const ::testing::TestParamInfo<EmptyRow> &info) { return info.param.name; });

// A step two killed during its replacements leaves the installed version
// beside its path as "<path>.vn3-kept", and the new file at the path or not.
// The next run's compilation drops the kept version when the path holds the
// finished new file and puts it back otherwise; the usual comparison then
// decides.
struct LeftoverRow
{
    const char *name;
    int step;
    Files installed;                      // below the install directory
    std::map<QString, QString> links;     // install path -> link target
    QStringList after;                    // the install tree afterwards
    QStringList replaces;                 // "name|target|patchName"
};

std::ostream &operator<<(std::ostream &os, const LeftoverRow &row)
{
    return os << row.name;
}

// "path=file:content", "path=dir" or "path=link:target", sorted.
QStringList describeTree(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString name = QDir(dir).relativeFilePath(path);
        if (info.isSymLink())
            out << name + "=link:" + info.symLinkTarget().section('/', -1);
        else if (info.isDir())
            out << name + "=dir";
        else
            out << name + "=file:" + QString::fromUtf8(vntest::readBytes(path));
    }
    out.sort();
    return out;
}

class InterruptedReplacement : public ::testing::TestWithParam<LeftoverRow>
{
};

TEST_P(InterruptedReplacement, LeavesOnlyWhatTheComparisonNeeds)
{
    const LeftoverRow &row = GetParam();
    QTemporaryDir root;
    const QString tempDir = root.path() + "/temp";
    const QString installDir = root.path() + "/install";
    QDir().mkpath(tempDir);
    QDir().mkpath(installDir);
    writeFiles(installDir, row.installed);
    // A link's target outside the install directory must survive untouched.
    writeFiles(root.path(), {{"outside", kOld}});
    for (const auto &link : row.links) {
        const QString target = link.second == "outside" ? root.path() + "/outside" : link.second;
        ASSERT_TRUE(QFile::link(target, installDir + "/" + link.first));
    }

    Configuration config;
    configure(config, row.step, tempDir, installDir);
    const QString iniName = row.step == 2 ? vntest::clientIniName() : vntest::updaterIniName();
    writeFiles(tempDir, {{iniName, "[sec]\n" + packedLine("x.gz", "x.so") + patchLine("x_patch_", "x.so")}});

    DownloadReplaceList lists;
    QStringList messages;
    ASSERT_TRUE(compile(config, &lists, &messages)) << messages.join(" | ").toStdString();
    QStringList replaces;
    for (const ReplaceEntry &e : qAsConst(lists.replaces))
        replaces << e.name + "|" + e.target + "|" + e.patchName;
    EXPECT_EQ(replaces.join(", ").toStdString(), row.replaces.join(", ").toStdString());
    EXPECT_EQ(describeTree(installDir).join("\n").toStdString(), row.after.join("\n").toStdString());
    EXPECT_EQ(vntest::readBytes(root.path() + "/outside"), kOld);
}

const QString kViaPatch = "x.gz|x.so|x_patch_";
const QString kViaPacked = "x.gz|x.so|";

INSTANTIATE_TEST_SUITE_P(
    Leftovers, InterruptedReplacement,
    ::testing::Values(
        // Killed after the installed version moved aside (as a directory, or
        // one on a file system without hard links, is): it comes back and is
        // patched as before.
        LeftoverRow{"KeptFileWithPathMissingComesBack", 2, {{"x.so.vn3-kept", kOld}}, {}, {"x.so=file:" + kOld},
                    {kViaPatch}},
        // Killed after the new file took the path: the kept version goes; the
        // new file is up to date and stays.
        LeftoverRow{"KeptFileWithNewFilePresentIsDropped", 2, {{"x.so", kNew}, {"x.so.vn3-kept", kOld}}, {},
                    {"x.so=file:" + kNew}, {}},
        // Anything else at the path may be wrong (an older run wrote new files
        // in place before checking them): the kept version takes it back.
        LeftoverRow{"KeptFileWithUncheckedFilePresentComesBack", 2, {{"x.so", "wrong"}, {"x.so.vn3-kept", kOld}},
                    {}, {"x.so=file:" + kOld}, {kViaPatch}},
        LeftoverRow{"NumberedKeptVersionsGoAfterTheFirstComesBack", 2,
                    {{"x.so.vn3-kept", kOld}, {"x.so.vn3-kept.1", "newer"}}, {}, {"x.so=file:" + kOld}, {kViaPatch}},
        LeftoverRow{"NumberedKeptVersionsGoAfterTheFirstComesBackOverAnUncheckedFile", 2,
                    {{"x.so", "wrong"}, {"x.so.vn3-kept", kOld}, {"x.so.vn3-kept.1", "newer"}}, {},
                    {"x.so=file:" + kOld}, {kViaPatch}},
        // A link is moved or removed itself, never what it points to.
        LeftoverRow{"KeptLinkWithPathMissingComesBack", 2, {{"old.so", kOld}}, {{"x.so.vn3-kept", "old.so"}},
                    {"old.so=file:" + kOld, "x.so=link:old.so"}, {kViaPatch}},
        LeftoverRow{"KeptLinkWithNewFilePresentIsDropped", 2, {{"x.so", kNew}}, {{"x.so.vn3-kept", "outside"}},
                    {"x.so=file:" + kNew}, {}},
        // An installed directory that the new version replaces by a file.
        LeftoverRow{"KeptDirectoryWithPathMissingComesBack", 2, {{"x.so.vn3-kept/inner", "in"}}, {},
                    {"x.so/inner=file:in", "x.so=dir"}, {kViaPacked}},
        LeftoverRow{"KeptDirectoryWithUncheckedFilePresentComesBack", 2,
                    {{"x.so", "wrong"}, {"x.so.vn3-kept/inner", "in"}}, {}, {"x.so/inner=file:in", "x.so=dir"},
                    {kViaPacked}},
        LeftoverRow{"KeptDirectoryWithNewFilePresentIsDroppedWhole", 2, {{"x.so", kNew}, {"x.so.vn3-kept/inner", "in"}},
                    {{"x.so.vn3-kept/escape", "outside"}}, {"x.so=file:" + kNew}, {}},
        // An unpack or patch killed midway leaves its unfinished file under
        // a temporary name beside the path; that goes, look-alikes stay.
        LeftoverRow{"UnfinishedNewFileGoes", 2,
                    {{"x.so.vn3-kept", kOld}, {".x.so.part-1f2e3d4c", "partial"}, {".x.so.part-notes", "mine"},
                     {".y.so.part-12", "other"}},
                    {},
                    {".x.so.part-notes=file:mine", ".y.so.part-12=file:other", "x.so=file:" + kOld},
                    {kViaPatch}},
        // Killed after the installed version got its second name, before the
        // new one took its place: one name goes, the version stays.
        LeftoverRow{"KeptSecondNameOfTheInstalledVersionGoes", 2, {{"x.so", kOld}, {"x.so.vn3-kept", kOld}}, {},
                    {"x.so=file:" + kOld}, {kViaPatch}},
        // A new version written beside the path but never put in place may be
        // unchecked: it goes, with what its writer left unfinished.
        LeftoverRow{"UnplacedNewVersionGoes", 2,
                    {{"x.so", kOld},
                     {"x.so.vn3-new", kNew},
                     {"x.so.vn3-new.1", "wrong"},
                     {".x.so.vn3-new.2.part-1f2e3d4c", "partial"},
                     {".x.so.vn3-new.part-0a", "partial"},
                     {"x.so.vn3-newer", "mine"}},
                    {},
                    {"x.so.vn3-newer=file:mine", "x.so=file:" + kOld},
                    {kViaPatch}},
        // Step one leaves the installation alone.
        LeftoverRow{"StepOneLeavesThemAlone", 1, {{"x.so.vn3-kept", kOld}}, {}, {"x.so.vn3-kept=file:" + kOld},
                    {kViaPacked}}),
    [](const ::testing::TestParamInfo<LeftoverRow> &info) { return info.param.name; });

// The names the compilation takes for unfinished files are those that a
// staged write really uses, for short and for over-long names.
TEST(InterruptedReplacement, KnowsTheNamesOfUnfinishedFiles)
{
    QTemporaryDir dir;
    // The last: a shortened name whose cut falls inside a character.
    for (const QString &name : {QString("x.so"), QString(300, QChar('n')), "a" + QString(150, QChar(0xe9))}) {
        const QString destination = dir.path() + "/" + name;
        StagedFile staged(destination);
        ASSERT_TRUE(staged.isValid());
        // As the compilation sees it: from the directory's listing.
        const QStringList listed = QDir(dir.path()).entryList(QStringList{StagedFile::leftoverNameFilter()},
                                                              QDir::Files | QDir::Hidden | QDir::System);
        ASSERT_EQ(listed.size(), 1);
        const QString tempName = listed.first();
        EXPECT_TRUE(StagedFile::isLeftoverOf(destination, tempName)) << tempName.toStdString();
        EXPECT_FALSE(StagedFile::isLeftoverOf(dir.path() + "/other", tempName));
    }
    const QString destination = dir.path() + "/x.so";
    for (const char *name : {".x.so.part-", ".x.so.part-notes", ".x.so.part-ABC", ".x.so.part-123456789", "x.so.part-1",
                             ".x.so.1.part-1"})
        EXPECT_FALSE(StagedFile::isLeftoverOf(destination, name)) << name;
}

// A name too long for the plain side names: what a replacement killed
// midway leaves beside it is still found. The placement kept the installed
// version and put an unchecked file in place; a later new version was
// written but never placed, and its writer left an unfinished file.
TEST(InterruptedReplacement, FindsWhatItLeftBesideALongName)
{
    QTemporaryDir root;
    const QString tempDir = root.path() + "/temp";
    const QString installDir = root.path() + "/install";
    QDir().mkpath(tempDir);
    const QString name = QString(250, QLatin1Char('x')) + ".so";
    const QString installed = installDir + "/" + name;
    ASSERT_TRUE(vntest::writeBytes(installed, kOld));

    const QString placed = InstalledFile::newVersionPath(installed);
    ASSERT_TRUE(vntest::writeBytes(placed, "unchecked"));
    FilePlaceTaskSpecification place(placed, installed, nullptr, nullptr, 0.0);
    place.execute();
    ASSERT_EQ(place.state(), TaskSpecification::FINISHED);
    ASSERT_TRUE(vntest::writeBytes(InstalledFile::newVersionPath(installed), "unplaced"));
    QByteArray unfinished;
    {
        StagedFile staged(InstalledFile::newVersionPath(installed));
        unfinished = staged.tempPath();
    }
    ASSERT_TRUE(vntest::writeBytes(QString::fromUtf8(unfinished), "partial"));
    ASSERT_EQ(QDir(installDir).entryList(QDir::Files | QDir::Hidden).size(), 4);

    Configuration config;
    configure(config, 2, tempDir, installDir);
    writeFiles(tempDir, {{vntest::clientIniName(), "[sec]\n" + packedLine("x.gz", name)}});
    DownloadReplaceList lists;
    QStringList messages;
    ASSERT_TRUE(compile(config, &lists, &messages)) << messages.join(" | ").toStdString();
    EXPECT_EQ(describeTree(installDir), QStringList{name + "=file:" + kOld});
    ASSERT_EQ(lists.replaces.size(), 1);
    EXPECT_EQ(lists.replaces.at(0).target, name);
}

// The task hands the lists over only when the compilation succeeded, and
// only after its worker has returned.
TEST(MakeDownloadReplaceListTask, CopiesListsOnlyOnSuccess)
{
    QTemporaryDir root;
    Configuration config;
    configure(config, 2, root.path(), root.path());

    for (const bool valid : {true, false}) {
        writeFiles(root.path(),
                   {{vntest::clientIniName(), valid ? "[sec]\n" + plainLine("new.txt") : "[sec]\nbad=1::2::3\n"}});
        DownloadReplaceList target;
        target.deletes.append(DeleteEntry{"kept", false});
        MakeDownloadReplaceListTaskSpecification task(&config, &target, nullptr, 0.05);
        QSignalSpy done(&task, &TaskSpecification::finished);
        QSignalSpy failed(&task, &TaskSpecification::canceled);
        task.execute();
        ASSERT_TRUE(done.count() + failed.count() > 0 || (valid ? done.wait(5000) : failed.wait(5000)));
        if (valid) {
            EXPECT_EQ(task.state(), TaskSpecification::FINISHED);
            EXPECT_DOUBLE_EQ(task.progress(), 0.05);
            ASSERT_EQ(target.replaces.size(), 1);
            EXPECT_EQ(target.replaces.first().name, "new.txt");
            EXPECT_EQ(target.downloads.size(), 1);
            EXPECT_TRUE(target.deletes.isEmpty());
        } else {
            EXPECT_EQ(task.state(), TaskSpecification::FAILED);
            EXPECT_TRUE(target.replaces.isEmpty());
            ASSERT_EQ(target.deletes.size(), 1);
            EXPECT_EQ(target.deletes.first().path, "kept");
        }
    }
}

} // namespace

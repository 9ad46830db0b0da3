/*
 * Tests the session record that UpdateIniData keeps in update.ini beside the executable: where it
 * lives, that modify and get round-trip its fields while other groups survive, that get skips null
 * out-pointers, that write failures are reported, that get rejects bad records without touching
 * its outputs, and that modifyTempIni copies a valid record into the session directory. Each test
 * gets its own executable, install and temporary directories under one QTemporaryDir, with TMPDIR
 * pointed at the temporary one and restored in TearDown. The record check depends on TMPDIR, so
 * the fixture order matters: directories are made first, then the variable is switched.
 */
#include "updateinidata.h"

#include "configuration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// An ASSERT here leaves only this helper, and the result of the write is not checked.
void writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text);
}

// The executable's directory, an install directory and a system temporary
// directory (TMPDIR) of their own, with one temporary directory in it made
// as the program makes them.
class SessionRecord : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_appDir = m_root.filePath("app");
        m_installDir = m_root.filePath("install");
        m_tmpDir = m_root.filePath("tmp");
        for (const QString &dir : {m_appDir, m_installDir, m_tmpDir})
            ASSERT_TRUE(QDir().mkpath(dir));
        m_sessionDir = m_tmpDir + "/voicenest_temp_3";
        // Mode 0700 and owned by the user running the test, in TMPDIR, with the number 3: the
        // shape get accepts.
        ASSERT_EQ(::mkdir(QFile::encodeName(m_sessionDir).constData(), 0700), 0);
        Configuration::overrideApplicationDir(m_appDir);
        // Remembers whether TMPDIR was set at all, so TearDown can unset it instead of leaving it
        // empty.
        m_hadTmp = qEnvironmentVariableIsSet("TMPDIR");
        m_oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(m_tmpDir));
    }

    void TearDown() override
    {
        Configuration::overrideApplicationDir(QString());
        if (m_hadTmp)
            qputenv("TMPDIR", m_oldTmp);
        else
            qunsetenv("TMPDIR");
    }

    // Writes raw strings into the "current" group without modify's checks, so invalid records can
    // be stored; QSettings writes them when it goes out of scope.
    void writeRecord(const QString &version, const QString &type, const QString &dir, const QString &vn3dir)
    {
        QSettings settings(UpdateIniData::path(), QSettings::IniFormat);
        settings.beginGroup("current");
        settings.setValue("version", version);
        settings.setValue("type", type);
        settings.setValue("dir", dir);
        settings.setValue("vn3dir", vn3dir);
    }

    QTemporaryDir m_root;
    QString m_appDir, m_installDir, m_tmpDir, m_sessionDir;
    bool m_hadTmp = false;
    QByteArray m_oldTmp;
};

TEST_F(SessionRecord, PathIsBesideTheExecutable)
{
    EXPECT_EQ(UpdateIniData::path(), m_appDir + "/update.ini");
}

TEST_F(SessionRecord, WrittenRecordReadsBackAndKeepsOtherGroups)
{
    // Groups that are not the record's own must survive modify unchanged.
    writeText(UpdateIniData::path(), "[update]\nstreams=2\nproxy=http://p.example:8080\n\n[Channel]\nbeta=true\n");

    ASSERT_TRUE(UpdateIniData::modify(1500, m_sessionDir, m_installDir, "client_linux_x86"));

    int version = 0;
    QString type, dir, vn3dir;
    ASSERT_TRUE(UpdateIniData::get(&version, &type, &dir, &vn3dir));
    EXPECT_EQ(version, 1500);
    EXPECT_EQ(type, QStringLiteral("client_linux_x86"));
    EXPECT_EQ(dir, m_sessionDir);
    EXPECT_EQ(vn3dir, m_installDir);

    QSettings settings(UpdateIniData::path(), QSettings::IniFormat);
    EXPECT_EQ(settings.value("update/streams").toInt(), 2);
    EXPECT_EQ(settings.value("update/proxy").toString(), QStringLiteral("http://p.example:8080"));
    EXPECT_TRUE(settings.value("Channel/beta").toBool());
}

TEST_F(SessionRecord, NullPointersAreSkipped)
{
    ASSERT_TRUE(UpdateIniData::modify(1500, m_sessionDir, m_installDir, "client_linux_x86"));
    int version = 0;
    QString dir;
    // Null out-pointers are skipped while the others are filled, and with all of them null, get
    // still returns whether the record is valid.
    EXPECT_TRUE(UpdateIniData::get(&version, nullptr, &dir, nullptr));
    EXPECT_EQ(version, 1500);
    EXPECT_EQ(dir, m_sessionDir);
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(SessionRecord, FailedWriteIsReported)
{
    // A directory where the file should be cannot be written, not even by root.
    ASSERT_TRUE(QDir().mkdir(UpdateIniData::path()));
    EXPECT_FALSE(UpdateIniData::modify(1500, m_sessionDir, m_installDir, "client_linux_x86"));
}

// What a record's fields can hold; each row makes one field bad.
enum class DirKind {
    Session,         // the temporary directory made above
    Missing,         // right name, nothing there
    PlainFile,       // right name, a file
    LinkToSession,   // right name, a link to the session directory
    WrongName,       // a directory in the temporary directory with another name
    LeadingZero,     // voicenest_temp_03
    NumberTooLarge,  // voicenest_temp_1000
    OutsideTemp,     // right name, but inside the install directory
    NestedInTemp,    // right name, one level deeper in the temporary directory
    DotDotPath,      // a path through ".." that names the session directory
    Relative,        // right name, relative path
    OtherOwner,      // right name and place, owned by another user
    Empty,
};

// Only Absolute, the fixture's existing install directory, is accepted in the table.
enum class InstallKind { Absolute, Empty, Relative, Missing, PlainFile };

struct RecordCase
{
    const char *name;
    const char *version;
    const char *type;
    DirKind dir;
    InstallKind vn3dir;
    // The result get is expected to return for this row.
    bool valid;
};

// Lets gtest print a row by its name instead of by its bytes.
void PrintTo(const RecordCase &c, std::ostream *os)
{
    *os << c.name;
}

class RecordValidity : public SessionRecord, public ::testing::WithParamInterface<RecordCase>
{
protected:
    // Builds on disk what the kind needs and returns the path for the record; the numbers 4 to 7
    // keep clear of the session's 3.
    QString makeDir(DirKind kind)
    {
        auto makeOwnDir = [](const QString &path) {
            EXPECT_EQ(::mkdir(QFile::encodeName(path).constData(), 0700), 0) << path.toStdString();
            return path;
        };
        switch (kind) {
        case DirKind::Session:
            return m_sessionDir;
        case DirKind::Missing:
            // Nothing is created, so the name is right but no directory exists.
            return m_tmpDir + "/voicenest_temp_4";
        case DirKind::PlainFile:
            writeText(m_tmpDir + "/voicenest_temp_5", "x");
            return m_tmpDir + "/voicenest_temp_5";
        case DirKind::LinkToSession:
            // The link's target is the valid session directory, so rejecting it shows the link
            // itself is refused.
            EXPECT_EQ(::symlink(QFile::encodeName(m_sessionDir).constData(),
                                QFile::encodeName(m_tmpDir + "/voicenest_temp_6").constData()),
                      0);
            return m_tmpDir + "/voicenest_temp_6";
        case DirKind::WrongName:
            return makeOwnDir(m_tmpDir + "/voicenest_data");
        case DirKind::LeadingZero:
            return makeOwnDir(m_tmpDir + "/voicenest_temp_03");
        case DirKind::NumberTooLarge:
            return makeOwnDir(m_tmpDir + "/voicenest_temp_1000");
        case DirKind::OutsideTemp:
            return makeOwnDir(m_installDir + "/voicenest_temp_3");
        case DirKind::NestedInTemp:
            // Each row runs in a fresh fixture, so creating "sub" here cannot collide with another
            // row.
            makeOwnDir(m_tmpDir + "/sub");
            return makeOwnDir(m_tmpDir + "/sub/voicenest_temp_3");
        case DirKind::DotDotPath:
            makeOwnDir(m_tmpDir + "/sub");
            // The path resolves to the session directory yet is expected to be rejected, so get
            // judges the path as written.
            return m_tmpDir + "/sub/../voicenest_temp_3";
        case DirKind::Relative:
            return QStringLiteral("voicenest_temp_3");
        case DirKind::OtherOwner: {
            const QString path = makeOwnDir(m_tmpDir + "/voicenest_temp_7");
            // Hands the directory to uid and gid 65534; this needs root, and the test skips
            // otherwise.
            EXPECT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
            return path;
        }
        case DirKind::Empty:
            return QString();
        }
        // Reached only for a value outside the enum.
        return QString();
    }

    QString makeInstallDir(InstallKind kind)
    {
        switch (kind) {
        case InstallKind::Absolute:
            return m_installDir;
        case InstallKind::Empty:
            return QString();
        case InstallKind::Relative:
            return QStringLiteral("install");
        case InstallKind::Missing:
            // Never created.
            return m_root.filePath("gone");
        case InstallKind::PlainFile:
            writeText(m_root.filePath("client"), "x");
            return m_root.filePath("client");
        }
        return QString();
    }
};

TEST_P(RecordValidity, InvalidRecordWritesNothing)
{
    const RecordCase &c = GetParam();
    if (c.dir == DirKind::OtherOwner && ::geteuid() != 0)
        GTEST_SKIP() << "handing a directory to another user needs root";
    const QString dir = makeDir(c.dir);
    const QString vn3dir = makeInstallDir(c.vn3dir);
    writeRecord(c.version, c.type, dir, vn3dir);

    int version = -1;
    // Sentinels that show an invalid record leaves every output untouched.
    QString type = "before", gotDir = "before", gotVn3dir = "before";
    EXPECT_EQ(UpdateIniData::get(&version, &type, &gotDir, &gotVn3dir), c.valid);

    if (c.valid) {
        EXPECT_EQ(version, QString(c.version).toInt());
        EXPECT_EQ(type, QString(c.type));
        EXPECT_EQ(gotDir, dir);
        EXPECT_EQ(gotVn3dir, vn3dir);
    } else {
        EXPECT_EQ(version, -1);
        EXPECT_EQ(type, QStringLiteral("before"));
        EXPECT_EQ(gotDir, QStringLiteral("before"));
        EXPECT_EQ(gotVn3dir, QStringLiteral("before"));
    }
}

// Each instance is named after its row's name, which gtest requires to contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordValidity,
    ::testing::Values(
        RecordCase{"Complete", "1500", "client_linux_x86", DirKind::Session, InstallKind::Absolute, true},
        RecordCase{"VersionNotInteger", "15a", "client_linux_x86", DirKind::Session, InstallKind::Absolute, false},
        RecordCase{"VersionMissing", "", "client_linux_x86", DirKind::Session, InstallKind::Absolute, false},
        RecordCase{"TypeEmpty", "1500", "", DirKind::Session, InstallKind::Absolute, false},
        RecordCase{"DirEmpty", "1500", "client_linux_x86", DirKind::Empty, InstallKind::Absolute, false},
        RecordCase{"DirGone", "1500", "client_linux_x86", DirKind::Missing, InstallKind::Absolute, false},
        RecordCase{"DirIsPlainFile", "1500", "client_linux_x86", DirKind::PlainFile, InstallKind::Absolute, false},
        RecordCase{"DirIsLink", "1500", "client_linux_x86", DirKind::LinkToSession, InstallKind::Absolute, false},
        RecordCase{"DirWithOtherName", "1500", "client_linux_x86", DirKind::WrongName, InstallKind::Absolute, false},
        RecordCase{"DirNumberWithLeadingZero", "1500", "client_linux_x86", DirKind::LeadingZero,
                   InstallKind::Absolute, false},
        RecordCase{"DirNumberTooLarge", "1500", "client_linux_x86", DirKind::NumberTooLarge, InstallKind::Absolute,
                   false},
        RecordCase{"DirOutsideTemp", "1500", "client_linux_x86", DirKind::OutsideTemp, InstallKind::Absolute, false},
        RecordCase{"DirNestedInTemp", "1500", "client_linux_x86", DirKind::NestedInTemp, InstallKind::Absolute,
                   false},
        RecordCase{"DirThroughDotDot", "1500", "client_linux_x86", DirKind::DotDotPath, InstallKind::Absolute, false},
        RecordCase{"DirRelative", "1500", "client_linux_x86", DirKind::Relative, InstallKind::Absolute, false},
        RecordCase{"DirOfAnotherUser", "1500", "client_linux_x86", DirKind::OtherOwner, InstallKind::Absolute, false},
        RecordCase{"InstallDirEmpty", "1500", "client_linux_x86", DirKind::Session, InstallKind::Empty, false},
        RecordCase{"InstallDirRelative", "1500", "client_linux_x86", DirKind::Session, InstallKind::Relative, false},
        RecordCase{"InstallDirGone", "1500", "client_linux_x86", DirKind::Session, InstallKind::Missing, false},
        RecordCase{"InstallDirIsFile", "1500", "client_linux_x86", DirKind::Session, InstallKind::PlainFile, false}),
    [](const ::testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

// get on a missing file fails without writing version and without creating the file.
TEST_F(SessionRecord, MissingFileIsNoRecord)
{
    int version = -1;
    EXPECT_FALSE(UpdateIniData::get(&version, nullptr, nullptr, nullptr));
    EXPECT_EQ(version, -1);
    EXPECT_FALSE(QFileInfo::exists(UpdateIniData::path()));
}

// modify stores the step-one name "update_linux_x86"; the copy in the session directory reads back
// as "client_linux_x86" with the other fields kept.
TEST_F(SessionRecord, HandOverCopyNamesTheClient)
{
    ASSERT_TRUE(UpdateIniData::modify(1500, m_sessionDir, m_installDir, "update_linux_x86"));

    ASSERT_TRUE(UpdateIniData::modifyTempIni(m_sessionDir));

    // Step two reads the copy beside its own executable.
    Configuration::overrideApplicationDir(m_sessionDir);
    int version = 0;
    QString type, dir, vn3dir;
    ASSERT_TRUE(UpdateIniData::get(&version, &type, &dir, &vn3dir));
    EXPECT_EQ(version, 1500);
    EXPECT_EQ(type, QStringLiteral("client_linux_x86"));
    EXPECT_EQ(dir, m_sessionDir);
    EXPECT_EQ(vn3dir, m_installDir);
}

TEST_F(SessionRecord, HandOverCopyNeedsAValidRecord)
{
    // dir names the install directory, not a session directory in TMPDIR, so the record is invalid
    // and no copy is made.
    writeRecord("1500", "update_linux_x86", m_installDir, m_installDir);

    EXPECT_FALSE(UpdateIniData::modifyTempIni(m_sessionDir));
    EXPECT_FALSE(QFileInfo::exists(m_sessionDir + "/update.ini"));
}

TEST_F(SessionRecord, HandOverCopyFailureIsReported)
{
    ASSERT_TRUE(UpdateIniData::modify(1500, m_sessionDir, m_installDir, "update_linux_x86"));
    // A directory at the copy's path makes the write fail.
    ASSERT_TRUE(QDir().mkdir(m_sessionDir + "/update.ini"));
    EXPECT_FALSE(UpdateIniData::modifyTempIni(m_sessionDir));
}

} // namespace

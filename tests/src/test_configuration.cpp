/*
 * Google Test checks for Configuration: command-line parsing, the version and news exchange with
 * an update server, the retry prompt, translated error texts, choice of update channel from
 * update.ini files, update settings and temporary-directory creation. The ConfigurationTest
 * fixture points the executable directory, VN3_CONFIG_DIR, HOME and TMPDIR at fresh subdirectories
 * of one QTemporaryDir. It also aims Configuration at a UdpResponder on the loopback address, so
 * each reply or silence queued on m_server decides one request's outcome. Parameterised suites
 * derive from the fixture, and each table row names its case through PrintTo and the name
 * generator.
 */
#include "configuration.h"

#include "savedvariable.h"
#include "udpresponder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTranslator>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using vntest::SavedVariable;
using vntest::UdpResponder;

namespace {

// Query timeout for tests whose server always answers: long enough that a queued reply arrives
// before it runs out, so no retry prompt is triggered.
constexpr int kPatientWaitMs = 5000;
// Timeout for tests that queue silences, so every lost reply reaches the retry prompt quickly.
constexpr int kShortWaitMs = 300;

// Comma-separated "number#text" entries. The tables expect the stable channel to take the first
// entry (1500, "7.2.0"), beta the second (1510) and alpha without a revision number the third
// (1520).
const char kVersionReply[] = "1500#7.2.0,1510#7.2.1 beta,1520#7.3.0 alpha";
const char kNewsReply[] = "server news";

// Creates any missing parent directories and truncates an existing file. A failed ASSERT here
// returns only from this helper, but the failure is still recorded for the test.
void writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text);
}

// Every test gets its own executable directory, per-user configuration
// directory (named without a final "/"), home and system temporary directory,
// and a version server on 127.0.0.1.
class ConfigurationTest : public ::testing::Test
{
protected:
    // Every path below lives under m_root, so nothing a test writes outlives it.
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_appDir = m_root.filePath("app");
        m_userDir = m_root.filePath("user");
        m_homeDir = m_root.filePath("home");
        m_tmpDir = m_root.filePath("tmp");
        for (const QString &dir : {m_appDir, m_userDir, m_homeDir, m_tmpDir})
            ASSERT_TRUE(QDir().mkpath(dir));
        // The override is static, which is why TearDown resets it.
        Configuration::overrideApplicationDir(m_appDir);
        qputenv("VN3_CONFIG_DIR", QFile::encodeName(m_userDir));
        qputenv("HOME", QFile::encodeName(m_homeDir));
        qputenv("TMPDIR", QFile::encodeName(m_tmpDir));
        // s_channelBaseUrl is static and set by getUpdateChannel, so clearing it keeps one test's
        // alpha URL from reaching the next.
        Configuration::s_channelBaseUrl.clear();

        m_config.setUpdateServer(QStringLiteral("127.0.0.1"), m_server.port());
        m_config.setQueryTimeout(kPatientWaitMs);
        // Counts every prompt and answers from m_answers front first; once the queue is empty
        // every further prompt answers Abort.
        m_config.setRetryPrompt([this] {
            ++m_prompts;
            if (m_answers.empty())
                return false;
            const bool retry = m_answers.front();
            m_answers.pop_front();
            return retry;
        });
    }

    // Clears the static override so later tests do not use a directory m_root has removed.
    void TearDown() override { Configuration::overrideApplicationDir(QString()); }

    // Queues the version reply before the news reply, matching the order in which the exchange
    // asks.
    void serveNormally()
    {
        m_server.addReply(kVersionReply);
        m_server.addReply(kNewsReply);
    }

    // parseCommandLineOptions expects the program name first, so "update" is prepended to the
    // arguments under test.
    bool parse(const QStringList &arguments) { return m_config.parseCommandLineOptions(QStringList{"update"} + arguments); }

    SavedVariable m_savedConfigDir{"VN3_CONFIG_DIR"};
    SavedVariable m_savedHome{"HOME"};
    SavedVariable m_savedTmp{"TMPDIR"};
    // Declared after the SavedVariable members and before m_config, so m_config is destroyed first
    // and the directory tree after it.
    QTemporaryDir m_root;
    QString m_appDir, m_userDir, m_homeDir, m_tmpDir;
    UdpResponder m_server;
    Configuration m_config;
    int m_prompts = 0;
    std::deque<bool> m_answers; // Retry (true) or Abort (false), in order
};

// --- Command line -----------------------------------------------------------

struct CommandLineCase
{
    const char *name;
    QStringList arguments; // after the program name
    const char *userIni;   // per-user update.ini, or nullptr for none
    bool ok;
    // Expected m_clientUpdate: 1 where a case passes "--clientupdate", otherwise 0.
    int clientUpdate;
    const char *clientType;
    int version;
    const char *versionString;
    const char *news;
    // Whether exactly one version request is expected at the server; false means none.
    bool serverAsked;
    const char *fatal; // expected fatalError text, "" for none
};

// Lets gtest print a failing case by its name instead of dumping the struct.
void PrintTo(const CommandLineCase &c, std::ostream *os)
{
    *os << c.name;
}

// The revision number 77 replaces whatever version the command line or server would give.
const char kAlphaWithRevno[] = "[Channel]\nalpha=http://alpha.example/images\nalphaRevno=77\n";
const char kAlphaWithoutRevno[] = "[Channel]\nalpha=http://alpha.example/images\n";

// Version arguments around the length that the error box shows whole, and
// the text the box then shows.
const QString kVersionOfShownLength(Configuration::kMaxShownVersionLength, QLatin1Char('x'));
// At exactly the shown length the whole argument appears in the message, with no ellipsis.
const std::string kVersionOfShownLengthError = ("Invalid version nr (" + kVersionOfShownLength + ")").toStdString();
// 120000 digits; the expected message keeps kMaxShownVersionLength of them and adds U+2026.
const QString kVeryLongVersion(120000, QLatin1Char('9'));
const std::string kVeryLongVersionError =
    ("Invalid version nr (" + QString(Configuration::kMaxShownVersionLength, QLatin1Char('9')) + QChar(0x2026) + ")")
        .toStdString();
// "1" and then faces outside the BMP: the cut falls inside a surrogate pair.
const QString kFaces = QStringLiteral("1") + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(40);
// One UTF-16 unit fewer than the limit is kept, so the pair the cut would split is dropped whole
// rather than leaving half of it.
const std::string kFacesError =
    ("Invalid version nr (" + kFaces.left(Configuration::kMaxShownVersionLength - 1) + QChar(0x2026) + ")")
        .toStdString();

class CommandLine : public ConfigurationTest, public ::testing::WithParamInterface<CommandLineCase>
{
};

// The server always answers here, so any difference in fields or request count comes from argument
// handling alone.
TEST_P(CommandLine, SettlesStepTargetAndServerExchange)
{
    const CommandLineCase &c = GetParam();
    if (c.userIni)
        writeText(m_userDir + "/update.ini", c.userIni);
    serveNormally();
    QSignalSpy fatal(&m_config, &Configuration::fatalError);

    EXPECT_EQ(parse(c.arguments), c.ok);

    EXPECT_EQ(m_config.m_clientUpdate, c.clientUpdate);
    EXPECT_EQ(m_config.m_clientType, QString::fromUtf8(c.clientType));
    EXPECT_EQ(m_config.m_versionNumber, c.version);
    EXPECT_EQ(m_config.m_versionString, QString::fromUtf8(c.versionString));
    EXPECT_EQ(m_config.m_newsText, QString::fromUtf8(c.news));
    // Catches a parse that fills fields from the command line yet still asks the server, or the
    // reverse.
    EXPECT_EQ(m_server.versionRequests(), c.serverAsked ? 1 : 0);
    // An empty string in the table means no fatalError may be emitted.
    if (*c.fatal) {
        ASSERT_EQ(fatal.count(), 1);
        // As UTF-8, so that a mismatch prints as text.
        EXPECT_EQ(fatal.at(0).at(0).toString().toStdString(), std::string(c.fatal));
    } else {
        EXPECT_EQ(fatal.count(), 0);
    }
    // No case times out, so the retry prompt must never run.
    EXPECT_EQ(m_prompts, 0);
}

// After "--clientupdate" or "--nouser" come type, version, text and news. "#" as text leaves it
// empty and takes the news, arguments after the fifth are ignored, and version 0 still asks the
// server, whose reply wins. Exactly two plain arguments set type and version and never ask the
// server, even for 0. One or three plain arguments, or a flag in other case, are ignored. An alpha
// revision number wins over any version.
INSTANTIATE_TEST_SUITE_P(
    Forms, CommandLine,
    ::testing::Values(
        CommandLineCase{"NoArguments", {}, nullptr, true, 0, "update_linux_x86", 1500, "7.2.0", kNewsReply, true, ""},
        CommandLineCase{"ClientUpdateAlone", {"--clientupdate"}, nullptr, true, 1, "client_linux_x86", 1500, "7.2.0",
                        kNewsReply, true, ""},
        CommandLineCase{"ClientUpdateWithOneMoreIsStillDefaults", {"--clientupdate", "other_type"}, nullptr, true, 1,
                        "client_linux_x86", 1500, "7.2.0", kNewsReply, true, ""},
        CommandLineCase{"NoUserAloneIsStepOne", {"--nouser"}, nullptr, true, 0, "update_linux_x86", 1500, "7.2.0",
                        kNewsReply, true, ""},
        CommandLineCase{"ClientUpdateHashMeansNoTextNewsTaken",
                        {"--clientupdate", "client_linux_x86", "1234", "#", "<b>news</b>"}, nullptr, true, 1,
                        "client_linux_x86", 1234, "", "<b>news</b>", false, ""},
        CommandLineCase{"NoUserWithVersionText", {"--nouser", "client_linux_x86", "1234", "7.1 beta"}, nullptr, true, 0,
                        "client_linux_x86", 1234, "7.1 beta", "", false, ""},
        CommandLineCase{"NewsMayBeHashArgumentsAfterFifthIgnored",
                        {"--clientupdate", "client_linux_x86", "1234", "v", "#", "extra"}, nullptr, true, 1,
                        "client_linux_x86", 1234, "v", "#", false, ""},
        CommandLineCase{"FlagWithVersionZeroAsksServerWhichOverrides",
                        {"--clientupdate", "client_linux_x86", "0", "cmd text", "cmd news"}, nullptr, true, 1,
                        "client_linux_x86", 1500, "7.2.0", kNewsReply, true, ""},
        CommandLineCase{"FlagWithVersionNotInteger", {"--clientupdate", "client_linux_x86", "12a"}, nullptr, false, 1,
                        "client_linux_x86", 0, "", "", false, "Invalid version nr (12a)"},
        CommandLineCase{"TwoArgumentsFillNothingElse", {"client_linux_x86", "1234"}, nullptr, true, 0,
                        "client_linux_x86", 1234, "", "", false, ""},
        CommandLineCase{"TwoArgumentsVersionZeroStillNoServer", {"client_linux_x86", "0"}, nullptr, true, 0,
                        "client_linux_x86", 0, "", "", false, ""},
        CommandLineCase{"TwoArgumentsVersionNotInteger", {"client_linux_x86", "1.5"}, nullptr, false, 0,
                        "client_linux_x86", 0, "", "", false, "Invalid version nr (1.5)"},
        CommandLineCase{"VersionOfShownLengthIsShownWhole", {"client_linux_x86", kVersionOfShownLength}, nullptr,
                        false, 0, "client_linux_x86", 0, "", "", false, kVersionOfShownLengthError.c_str()},
        CommandLineCase{"VeryLongVersionIsShownCutAndMarked", {"client_linux_x86", kVeryLongVersion}, nullptr, false,
                        0, "client_linux_x86", 0, "", "", false, kVeryLongVersionError.c_str()},
        CommandLineCase{"CutKeepsSurrogatePairsWhole", {"client_linux_x86", kFaces}, nullptr, false, 0,
                        "client_linux_x86", 0, "", "", false, kFacesError.c_str()},
        CommandLineCase{"OnePlainArgumentIgnored", {"client_linux_x86"}, nullptr, true, 0, "update_linux_x86", 1500,
                        "7.2.0", kNewsReply, true, ""},
        CommandLineCase{"ThreePlainArgumentsIgnored", {"client_linux_x86", "1234", "text"}, nullptr, true, 0,
                        "update_linux_x86", 1500, "7.2.0", kNewsReply, true, ""},
        CommandLineCase{"FlagInOtherCaseIsNoFlag", {"--ClientUpdate", "client_linux_x86", "1234"}, nullptr, true, 0,
                        "update_linux_x86", 1500, "7.2.0", kNewsReply, true, ""},
        CommandLineCase{"AlphaRevnoWinsOverCommandLine", {"--clientupdate", "client_linux_x86", "1234", "7.x"},
                        kAlphaWithRevno, true, 1, "client_linux_x86", 77, "7.x", "", false, ""},
        CommandLineCase{"AlphaRevnoWinsOverUnparsableVersion", {"client_linux_x86", "notanumber"}, kAlphaWithRevno,
                        true, 0, "client_linux_x86", 77, "", "", false, ""},
        CommandLineCase{"AlphaWithoutRevnoTakesThirdEntry", {}, kAlphaWithoutRevno, true, 0, "update_linux_x86", 1520,
                        "7.3.0 alpha", kNewsReply, true, ""},
        CommandLineCase{"BetaTakesSecondEntry", {}, "[Channel]\nbeta=true\n", true, 0, "update_linux_x86", 1510,
                        "7.2.1 beta", kNewsReply, true, ""}),
    [](const ::testing::TestParamInfo<CommandLineCase> &info) { return std::string(info.param.name); });

// --- What the server answers ------------------------------------------------

struct ServerAnswerCase
{
    const char *name;
    const char *userIni;
    // Sent as the raw datagram, so an empty QByteArray stands for an empty reply.
    QByteArray versionReply;
    bool ok;
    int version;
    const char *fatal;
};

void PrintTo(const ServerAnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class ServerAnswer : public ConfigurationTest, public ::testing::WithParamInterface<ServerAnswerCase>
{
};

TEST_P(ServerAnswer, DecidesWhetherTheRunCanStart)
{
    const ServerAnswerCase &c = GetParam();
    if (c.userIni)
        writeText(m_userDir + "/update.ini", c.userIni);
    m_server.addReply(c.versionReply);
    m_server.addReply(kNewsReply);
    // Preset so the check below shows the server's news replacing it even when the version is
    // rejected.
    m_config.m_newsText = QStringLiteral("old news");
    QSignalSpy fatal(&m_config, &Configuration::fatalError);

    // Only the program name, so the version has to come from the server.
    EXPECT_EQ(m_config.parseCommandLineOptions(QStringList{"update"}), c.ok);

    EXPECT_EQ(m_config.m_versionNumber, c.version);
    // A successful exchange always brings the news, usable version or not.
    EXPECT_EQ(m_config.m_newsText, QString::fromUtf8(kNewsReply));
    if (*c.fatal) {
        ASSERT_EQ(fatal.count(), 1);
        EXPECT_EQ(fatal.at(0).at(0).toString(), QString::fromUtf8(c.fatal));
    } else {
        EXPECT_EQ(fatal.count(), 0);
    }
    EXPECT_EQ(m_prompts, 0);
}

// A reply with fewer entries than the channel needs, an empty number or an empty reply fails with
// no message. Only a number that does not parse emits fatalError, quoting the bad text.
INSTANTIATE_TEST_SUITE_P(
    Replies, ServerAnswer,
    ::testing::Values(
        ServerAnswerCase{"NormalReply", nullptr, "1500#7.2.0", true, 1500, ""},
        ServerAnswerCase{"FewerEntriesThanChannelFailsSilently", kAlphaWithoutRevno, "1500#a,1510#b", false, 0, ""},
        ServerAnswerCase{"EmptyVersionFailsSilently", nullptr, "#7.2.0,1510#b", false, 0, ""},
        ServerAnswerCase{"EmptyReplyFailsSilently", nullptr, QByteArray(), false, 0, ""},
        ServerAnswerCase{"VersionNotInteger", nullptr, "15x#7.2.0", false, 0,
                         "Update server returned invalid version nr (15x)"}),
    [](const ::testing::TestParamInfo<ServerAnswerCase> &info) { return std::string(info.param.name); });

// One silence, one prompt answered Abort: parse fails after a single request, emits no fatalError
// and leaves the version at 0.
TEST_F(ConfigurationTest, SilentServerThenAbortEndsWithoutMessage)
{
    m_config.setQueryTimeout(kShortWaitMs);
    m_server.addSilence();
    m_answers = {false};
    QSignalSpy fatal(&m_config, &Configuration::fatalError);

    EXPECT_FALSE(parse({}));
    EXPECT_EQ(m_prompts, 1);
    EXPECT_EQ(m_server.versionRequests(), 1);
    EXPECT_EQ(fatal.count(), 0);
    EXPECT_EQ(m_config.m_versionNumber, 0);
}

// Trace: request 1 is silent (prompt 1). Request 2 gets 1400 but its news is silent (prompt 2).
// Request 3 is silent (prompt 3). Request 4 gets 1500 and the news. That makes 4 requests and 3
// prompts, and the earlier 1400 is not kept.
TEST_F(ConfigurationTest, RetryRepeatsTheExchangeUntilItSucceeds)
{
    m_config.setQueryTimeout(kShortWaitMs);
    m_server.addSilence();
    m_server.addReply("1400#old");
    m_server.addSilence(); // news lost: the whole exchange is repeated
    m_server.addSilence();
    serveNormally();
    m_answers = {true, true, true};

    EXPECT_TRUE(parse({"--clientupdate"}));
    EXPECT_EQ(m_prompts, 3);
    EXPECT_EQ(m_server.versionRequests(), 4);
    EXPECT_EQ(m_config.m_versionNumber, 1500);
    EXPECT_EQ(m_config.m_versionString, QStringLiteral("7.2.0"));
    EXPECT_EQ(m_config.m_newsText, QString::fromUtf8(kNewsReply));
}

// Marks every text looked up in the context "QObject".
class MarkingTranslator : public QTranslator
{
public:
    bool isEmpty() const override { return false; }
    // Texts from any other context get a null string, which leaves them untranslated, so only
    // texts looked up in "QObject" come back marked.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (qstrcmp(context, "QObject") != 0)
            return QString();
        return QStringLiteral("<") + QString::fromUtf8(sourceText) + QStringLiteral(">");
    }
};

// Two paths to fatalError: a bad command-line version and a bad server version. Both must come
// back marked.
TEST_F(ConfigurationTest, ErrorTextsAreTranslatedInContextQObject)
{
    MarkingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    QSignalSpy fatal(&m_config, &Configuration::fatalError);
    m_server.addReply("x1#text");
    m_server.addReply(kNewsReply);

    // Two plain arguments never reach the server, so the queued "x1" reply is left for fromServer.
    EXPECT_FALSE(parse({"client_linux_x86", "1.5"}));
    Configuration fromServer;
    fromServer.setUpdateServer(QStringLiteral("127.0.0.1"), m_server.port());
    fromServer.setRetryPrompt([] { return false; });
    QSignalSpy serverFatal(&fromServer, &Configuration::fatalError);
    EXPECT_FALSE(fromServer.parseCommandLineOptions({"update"}));
    // Removed before the assertions, so a failing ASSERT cannot leave the translator installed for
    // later tests.
    QCoreApplication::removeTranslator(&translator);

    ASSERT_EQ(fatal.count(), 1);
    EXPECT_EQ(fatal.at(0).at(0).toString(), QStringLiteral("<Invalid version nr (1.5)>"));
    ASSERT_EQ(serverFatal.count(), 1);
    EXPECT_EQ(serverFatal.at(0).at(0).toString(), QStringLiteral("<Update server returned invalid version nr (x1)>"));
}

// --- Channel ------------------------------------------------------------------

struct ChannelCase
{
    const char *name;
    const char *userIni;    // in VN3_CONFIG_DIR, or nullptr
    const char *installIni; // beside the executable, or nullptr
    const char *homeIni;    // in ~/.vn3client with VN3_CONFIG_DIR empty, or nullptr
    int channel;
    const char *url; // nullptr: the built-in default
    int version;
};

void PrintTo(const ChannelCase &c, std::ostream *os)
{
    *os << c.name;
}

class ChannelChoice : public ConfigurationTest, public ::testing::WithParamInterface<ChannelCase>
{
};

// Calls getUpdateChannel alone, so only the ini files and the config-directory variables decide
// the outcome.
TEST_P(ChannelChoice, ReadsChannelFromTheRightFile)
{
    const ChannelCase &c = GetParam();
    if (c.userIni)
        writeText(m_userDir + "/update.ini", c.userIni);
    if (c.installIni)
        writeText(m_appDir + "/update.ini", c.installIni);
    if (c.homeIni) {
        // An empty VN3_CONFIG_DIR sends the lookup to the .vn3client directory under HOME.
        qputenv("VN3_CONFIG_DIR", QByteArray());
        writeText(m_homeDir + "/.vn3client/update.ini", c.homeIni);
    }
    // Preset to show that getUpdateChannel replaces the version: the revision number when alpha
    // has a usable one, otherwise 0.
    m_config.m_versionNumber = 4242;

    m_config.getUpdateChannel();

    EXPECT_EQ(m_config.m_channel, c.channel);
    EXPECT_EQ(Configuration::s_channelBaseUrl, c.url ? QString::fromUtf8(c.url) : Configuration::defaultBaseUrl());
    // Holds for the default URL as well as for alpha URLs written with or without a final slash.
    EXPECT_TRUE(Configuration::s_channelBaseUrl.endsWith('/'));
    EXPECT_EQ(m_config.m_versionNumber, c.version);
}

// "beta" and "Beta" are read, "BETA" is not, and "Beta" wins when both appear. "false" in any case
// means off, and any other text means on. A per-user file without a [Channel] group still hides
// the install file. Alpha beats beta, and a non-numeric alphaRevno gives 0.
INSTANTIATE_TEST_SUITE_P(
    Files, ChannelChoice,
    ::testing::Values(
        ChannelCase{"NoIniAnywhere", nullptr, nullptr, nullptr, Configuration::STABLE, nullptr, 0},
        ChannelCase{"LowerBeta", "[Channel]\nbeta=true\n", nullptr, nullptr, Configuration::BETA, nullptr, 0},
        ChannelCase{"CapitalBetaAlone", "[Channel]\nBeta=true\n", nullptr, nullptr, Configuration::BETA, nullptr, 0},
        ChannelCase{"LowerFalseCapitalTrue", "[Channel]\nbeta=false\nBeta=true\n", nullptr, nullptr,
                    Configuration::BETA, nullptr, 0},
        ChannelCase{"AllCapitalsNotRead", "[Channel]\nBETA=true\n", nullptr, nullptr, Configuration::STABLE, nullptr,
                    0},
        ChannelCase{"FalseInAnyCase", "[Channel]\nbeta=FALSE\n", nullptr, nullptr, Configuration::STABLE, nullptr, 0},
        ChannelCase{"OtherTextIsTrue", "[Channel]\nbeta=yes\n", nullptr, nullptr, Configuration::BETA, nullptr, 0},
        ChannelCase{"UserFileWithoutChannelHidesInstallFile", "[update]\nstreams=2\n", "[Channel]\nbeta=true\n",
                    nullptr, Configuration::STABLE, nullptr, 0},
        ChannelCase{"InstallFileWithoutUserFile", nullptr, "[Channel]\nbeta=true\n", nullptr, Configuration::BETA,
                    nullptr, 0},
        ChannelCase{"AlphaUrlGetsSlashAndRevno", kAlphaWithRevno, nullptr, nullptr, Configuration::ALPHA,
                    "http://alpha.example/images/", 77},
        ChannelCase{"AlphaWithoutRevno", "[Channel]\nalpha=http://alpha.example/images/\n", nullptr, nullptr,
                    Configuration::ALPHA, "http://alpha.example/images/", 0},
        ChannelCase{"AlphaRevnoNotANumber", "[Channel]\nalpha=http://a.example/\nalphaRevno=7x\n", nullptr, nullptr,
                    Configuration::ALPHA, "http://a.example/", 0},
        ChannelCase{"AlphaBeatsBeta", "[Channel]\nbeta=true\nalpha=http://a.example\n", nullptr, nullptr,
                    Configuration::ALPHA, "http://a.example/", 0},
        ChannelCase{"EmptyConfigVariableMeansHome", nullptr, nullptr, "[Channel]\nbeta=true\n", Configuration::BETA,
                    nullptr, 0}),
    [](const ::testing::TestParamInfo<ChannelCase> &info) { return std::string(info.param.name); });

// A final "/" is added only when missing, and with the variable unset the directory falls back to
// .vn3client under HOME.
TEST_F(ConfigurationTest, ConfigDirEndsWithSlash)
{
    EXPECT_EQ(m_config.configDir(), m_userDir + "/");
    qputenv("VN3_CONFIG_DIR", QFile::encodeName(m_userDir + "/"));
    EXPECT_EQ(m_config.configDir(), m_userDir + "/");
    qunsetenv("VN3_CONFIG_DIR");
    EXPECT_EQ(m_config.configDir(), m_homeDir + "/.vn3client/");
}

// --- Update settings ------------------------------------------------------------

struct SettingsCase
{
    const char *name;
    const char *installIni;
    const char *userIni;
    int streams;
    const char *proxy;
};

void PrintTo(const SettingsCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdateSettings : public ConfigurationTest, public ::testing::WithParamInterface<SettingsCase>
{
};

// Only the file beside the executable is read; the per-user file has no effect.
TEST_P(UpdateSettings, ReadsStreamsAndProxyBesideTheExecutable)
{
    const SettingsCase &c = GetParam();
    if (c.installIni)
        writeText(m_appDir + "/update.ini", c.installIni);
    if (c.userIni)
        writeText(m_userDir + "/update.ini", c.userIni);

    m_config.readUpdateSettings();

    EXPECT_EQ(m_config.m_streams, c.streams);
    EXPECT_EQ(m_config.m_proxy, QString::fromUtf8(c.proxy));
}

// Six streams and an empty proxy are the defaults, and a zero, negative or non-numeric streams
// value falls back to six.
INSTANTIATE_TEST_SUITE_P(
    Values, UpdateSettings,
    ::testing::Values(SettingsCase{"NoFile", nullptr, nullptr, 6, ""},
                      SettingsCase{"TwoStreamsAndProxy", "[update]\nstreams=2\nproxy=http://proxy.example:8080\n",
                                   nullptr, 2, "http://proxy.example:8080"},
                      SettingsCase{"ZeroStreams", "[update]\nstreams=0\n", nullptr, 6, ""},
                      SettingsCase{"NegativeStreams", "[update]\nstreams=-3\n", nullptr, 6, ""},
                      SettingsCase{"StreamsNotANumber", "[update]\nstreams=many\n", nullptr, 6, ""},
                      SettingsCase{"PerUserFilePlaysNoPart", nullptr, "[update]\nstreams=2\nproxy=http://p/\n", 6,
                                   ""}),
    [](const ::testing::TestParamInfo<SettingsCase> &info) { return std::string(info.param.name); });

// --- Temporary directory ----------------------------------------------------------

TEST_F(ConfigurationTest, TemporaryDirectoryTakesFirstFreeNameExclusively)
{
    // Names 0 to 4 are directories, 5 a plain file, 6 a dangling link and 7 a link to a directory.
    // Every existing entry of any kind is skipped, so 8 is expected.
    const QString prefix = m_tmpDir + "/voicenest_temp_";
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(QDir().mkdir(prefix + QString::number(i)));
    writeText(prefix + "5", "a plain file");
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(prefix + "6").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(m_homeDir).constData(), QFile::encodeName(prefix + "7").constData()), 0);
    QSignalSpy fatal(&m_config, &Configuration::fatalError);

    // Empty arguments make initalizeStart create the temporary directory and take the install
    // directory from the executable's.
    ASSERT_TRUE(m_config.initalizeStart(QString(), QString()));

    EXPECT_EQ(m_config.m_tempDir, prefix + "8");
    EXPECT_EQ(m_config.m_installDir, m_appDir);
    struct stat status;
    // lstat rather than stat, so a link at that name would show up as a link and not as its
    // target.
    ASSERT_EQ(::lstat(QFile::encodeName(m_config.m_tempDir).constData(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // Permission bits exactly 0700, with no setuid, setgid or sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(Configuration::isOwnTempDir(m_config.m_tempDir));
    EXPECT_EQ(fatal.count(), 0);
    // The link to a directory was not taken over.
    EXPECT_TRUE(QFileInfo(prefix + "7").isSymLink());
}

// Plain files at names 0 to 999 are enough to make the search give up with a fatalError.
TEST_F(ConfigurationTest, TemporaryDirectoryFailsWhenAllNamesAreTaken)
{
    for (int i = 0; i < 1000; ++i)
        writeText(m_tmpDir + "/voicenest_temp_" + QString::number(i), QByteArray());
    QSignalSpy fatal(&m_config, &Configuration::fatalError);

    EXPECT_FALSE(m_config.initalizeStart(QString(), QString()));

    EXPECT_TRUE(m_config.m_tempDir.isEmpty());
    ASSERT_EQ(fatal.count(), 1);
    EXPECT_EQ(fatal.at(0).at(0).toString(), QStringLiteral("Unable to create temp directory."));
}

// Non-empty arguments are stored unchanged and nothing is created under TMPDIR, even though the
// temp path given does not exist.
TEST_F(ConfigurationTest, GivenDirectoriesAreTakenAsTheyAre)
{
    ASSERT_TRUE(m_config.initalizeStart(QStringLiteral("/somewhere/voicenest_temp_3"), QStringLiteral("/opt/client")));
    EXPECT_EQ(m_config.m_tempDir, QStringLiteral("/somewhere/voicenest_temp_3"));
    EXPECT_EQ(m_config.m_installDir, QStringLiteral("/opt/client"));
    EXPECT_TRUE(QDir(m_tmpDir).isEmpty());
}

} // namespace

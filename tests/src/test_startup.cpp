// The real program, started as a user would, headless (offscreen) and in a
// sandbox: its own copy of the executable, its own TMPDIR, HOME and
// VN3_CONFIG_DIR. A preloaded library logs the windows it shows and answers
// its message boxes. Nothing leaves 127.0.0.1: the command line names the
// version (no version query), the banner comes from the cache (no banner
// query) and the alpha channel points the downloads at a local server.

#include "filebytes.h"
#include "foreignobject.h"
#include "httptestserver.h"
#include "programsandbox.h"
#include "singleinstancechecker.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kPatientWaitMs = 15000;

qint64 monotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

class Sandbox
{
public:
    Sandbox()
    {
        m_appDir = m_root.filePath(QStringLiteral("app"));
        m_tmpDir = m_root.filePath(QStringLiteral("tmp"));
        for (const QString &dir : {m_appDir, m_tmpDir, home(), configDir()})
            QDir().mkpath(dir);
        m_program = m_appDir + QStringLiteral("/update");
        QFile::copy(QStringLiteral(VN_UPDATE_PROGRAM), m_program);
        m_server.listen();
        vntest::writeBytes(configDir() + QStringLiteral("/update.ini"),
                  QStringLiteral("[Channel]\nalpha=%1\n").arg(m_server.baseUrl()).toUtf8());
        // A cached banner: no banner query leaves the machine.
        vntest::seedBannerCache(m_tmpDir);
    }

    bool isValid() const { return m_root.isValid() && QFileInfo(m_program).isExecutable() && m_server.port() != 0; }
    QString appDir() const { return m_appDir; }
    QString tmpDir() const { return m_tmpDir; }
    QString home() const { return m_root.filePath(QStringLiteral("home")); }
    QString configDir() const { return m_root.filePath(QStringLiteral("config")); }
    // Where the program's single-instance socket goes.
    QString instanceSocketPath() const
    {
        return m_tmpDir + QLatin1Char('/')
            + SingleInstanceChecker::serverNameFor(QFileInfo(m_program).canonicalFilePath(), home());
    }

    // The runtime directory's path, and the name that the toolkit makes up
    // in the temporary directory when XDG_RUNTIME_DIR gives none.
    QString runtimeDir() const { return vntest::sandboxRuntimeDir(m_tmpDir); }
    QString runtimeFallbackPath() const
    {
        const passwd *user = ::getpwuid(::geteuid());
        return m_tmpDir + QStringLiteral("/runtime-") + (user ? QFile::decodeName(user->pw_name) : QString());
    }

    // How XDG_RUNTIME_DIR reaches the program: naming the sandbox's private
    // runtime directory, unset, or set but empty.
    enum class RuntimeVariable { Private, Unset, Empty };
    void setRuntimeVariable(RuntimeVariable variable) { m_runtimeVariable = variable; }

    // Starts the program; logName names its UI log in the sandbox.
    void start(QProcess &process, const QStringList &arguments, const QString &logName)
    {
        QProcessEnvironment environment = vntest::sandboxEnvironment(m_tmpDir, home(), configDir(), logPath(logName));
        if (m_runtimeVariable == RuntimeVariable::Unset)
            environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        else if (m_runtimeVariable == RuntimeVariable::Empty)
            environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString());
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(m_root.path());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(m_program, arguments);
    }

    // Runs the program to its end and gives its exit status (-1: it did
    // not end in time or crashed).
    int run(const QStringList &arguments, const QString &logName)
    {
        QProcess process;
        start(process, arguments, logName);
        if (!process.waitForFinished(kPatientWaitMs)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QString logPath(const QString &logName) const { return m_root.filePath(logName); }
    QStringList log(const QString &logName) const
    {
        QFile file(logPath(logName));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The time at which the log's first line starting with prefix was written; -1 when none.
    qint64 logTime(const QString &logName, const QString &prefix) const
    {
        for (const QString &line : log(logName))
            if (line.startsWith(prefix))
                return line.section(QLatin1Char(' '), -1).toLongLong();
        return -1;
    }

    static void stop(QProcess &process)
    {
        process.kill();
        process.waitForFinished(kPatientWaitMs);
    }

private:
    QTemporaryDir m_root;
    QString m_appDir;
    QString m_tmpDir;
    QString m_program;
    HttpTestServer m_server;
    RuntimeVariable m_runtimeVariable = RuntimeVariable::Private;
};

const QStringList kGoodArguments{QStringLiteral("client_linux_x86"), QStringLiteral("1234")};
const QStringList kBadVersionArguments{QStringLiteral("client_linux_x86"), QStringLiteral("12a")};
const QString kWindowShown = QStringLiteral("show MainWindow MainWindow");

TEST(StartUp, SecondInstanceEndsWithZeroAndShowsNothing)
{
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.isValid());
    QProcess first;
    sandbox.start(first, kGoodArguments, QStringLiteral("first.log"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sandbox.logTime("first.log", kWindowShown) >= 0; }, kPatientWaitMs));
    // Guard: the sandbox's runs take the usual way, with the run lock in
    // the session's runtime directory.
    EXPECT_TRUE(QFileInfo::exists(
        sandbox.runtimeDir() + QLatin1Char('/')
        + SingleInstanceChecker::runLockFileName(QFileInfo(sandbox.instanceSocketPath()).fileName())));

    EXPECT_EQ(sandbox.run(kGoodArguments, QStringLiteral("second.log")), 0);
    EXPECT_TRUE(sandbox.log(QStringLiteral("second.log")).isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return sandbox.logTime("first.log", QStringLiteral("instance # ")) >= 0; },
                                kPatientWaitMs));
    EXPECT_EQ(first.state(), QProcess::Running);
    Sandbox::stop(first);
}

// Another local user's object under a name in the shared temporary
// directory: the instance socket's, or the one that the toolkit makes up for
// a runtime directory when XDG_RUNTIME_DIR gives none.
struct ForeignNameCase
{
    const char *name;
    vntest::ForeignKind kind;
    bool atSocket; // else at the runtime fallback name
    Sandbox::RuntimeVariable runtimeVariable;
};

void PrintTo(const ForeignNameCase &c, std::ostream *os)
{
    *os << c.name;
}

class StartUpBesideForeignObject : public ::testing::TestWithParam<ForeignNameCase>
{
};

// Of two starts at once one runs and the other ends with zero, showing
// nothing; the one that runs is told "#" when it can listen at all (with
// the socket's name taken it cannot). The object is left alone.
TEST_P(StartUpBesideForeignObject, OneOfTwoStartsAtOnceRunsAndIsReached)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to leave objects that belong to another user";
    const ForeignNameCase &row = GetParam();
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(sandbox.tmpDir()).constData(), 01777), 0);
    sandbox.setRuntimeVariable(row.runtimeVariable);
    const QString planted = row.atSocket ? sandbox.instanceSocketPath() : sandbox.runtimeFallbackPath();
    ASSERT_TRUE(vntest::plantForeignObject(row.kind, planted));

    QProcess first, second;
    sandbox.start(first, kGoodArguments, QStringLiteral("first.log"));
    sandbox.start(second, kGoodArguments, QStringLiteral("second.log"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return first.state() == QProcess::NotRunning || second.state() == QProcess::NotRunning; },
        kPatientWaitMs));
    const bool firstEnded = first.state() == QProcess::NotRunning;
    QProcess &ended = firstEnded ? first : second;
    QProcess &running = firstEnded ? second : first;
    const QString runningLog = firstEnded ? QStringLiteral("second.log") : QStringLiteral("first.log");
    EXPECT_EQ(ended.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(ended.exitCode(), 0);
    EXPECT_TRUE(sandbox.log(firstEnded ? QStringLiteral("first.log") : QStringLiteral("second.log")).isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return sandbox.logTime(runningLog, kWindowShown) >= 0; }, kPatientWaitMs));
    if (!row.atSocket) {
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return sandbox.logTime(runningLog, QStringLiteral("instance # ")) >= 0; }, kPatientWaitMs))
            << sandbox.log(runningLog).join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_EQ(running.state(), QProcess::Running);
    Sandbox::stop(running);
    EXPECT_TRUE(vntest::holdsForeignObject(row.kind, planted));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartUpBesideForeignObject,
    ::testing::Values(
        ForeignNameCase{"LinkAtRuntimeFallbackXdgUnset", vntest::ForeignKind::BrokenLink, false,
                        Sandbox::RuntimeVariable::Unset},
        ForeignNameCase{"DirectoryAtRuntimeFallbackXdgEmpty", vntest::ForeignKind::Directory, false,
                        Sandbox::RuntimeVariable::Empty},
        ForeignNameCase{"RegularFileAtRuntimeFallbackXdgUnset", vntest::ForeignKind::RegularFile, false,
                        Sandbox::RuntimeVariable::Unset},
        ForeignNameCase{"FifoAtSocketName", vntest::ForeignKind::Fifo, true, Sandbox::RuntimeVariable::Private}),
    [](const ::testing::TestParamInfo<ForeignNameCase> &info) { return std::string(info.param.name); });

TEST(StartUp, BadVersionEndsWithOneAfterSayingWhyWithoutTheWindow)
{
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.isValid());
    EXPECT_EQ(sandbox.run(kBadVersionArguments, QStringLiteral("ui.log")), 1);
    const QStringList log = sandbox.log(QStringLiteral("ui.log"));
    ASSERT_EQ(log.size(), 2) << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("show QMessageBox"))) << log[0].toStdString();
    EXPECT_TRUE(log[1].startsWith(QStringLiteral("box Error|Invalid version nr (12a)"))) << log[1].toStdString();
}

TEST(StartUp, UpdateStartsTwoSecondsAfterTheWindowIsShown)
{
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.isValid());
    QProcess process;
    sandbox.start(process, kGoodArguments, QStringLiteral("ui.log"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sandbox.logTime("ui.log", kWindowShown) >= 0; }, kPatientWaitMs));
    const qint64 shown = sandbox.logTime(QStringLiteral("ui.log"), kWindowShown);

    // The run's first trace: its temporary directory.
    qint64 started = -1;
    const bool seen = QTest::qWaitFor(
        [&] {
            const QStringList made = QDir(sandbox.tmpDir()).entryList({QStringLiteral("voicenest_temp_*")}, QDir::Dirs);
            if (!made.isEmpty())
                started = monotonicMs();
            return started >= 0;
        },
        kPatientWaitMs);
    Sandbox::stop(process);
    ASSERT_TRUE(seen);
    // The 2000 ms are armed just before the window is filled and shown; on a
    // loaded machine that takes a while, so the margin below is generous yet
    // still tells a delayed start (2000 ms) from an immediate one (0 ms).
    EXPECT_GE(started - shown, 1000);
    EXPECT_LT(started - shown, 2000 + 3000); // a loaded machine may be slow
}

struct OldFilesCase
{
    const char *name;
    QStringList before; // files (or folders, ending in "/") beside the program
    QStringList gone;
    QStringList kept;
};

void PrintTo(const OldFilesCase &c, std::ostream *os)
{
    *os << c.name;
}

class StartUpCleaning : public ::testing::TestWithParam<OldFilesCase>
{
};

// The clean-up runs before the command line is read, so a run that ends at
// once with a bad version shows it.
TEST_P(StartUpCleaning, RemovesLeftoversAndAnEmptyOldFolder)
{
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.isValid());
    for (const QString &name : GetParam().before) {
        const QString path = sandbox.appDir() + QLatin1Char('/') + name;
        ASSERT_TRUE(name.endsWith(QLatin1Char('/')) ? QDir().mkpath(path) : vntest::writeBytes(path, "x")) << name.toStdString();
    }
    EXPECT_EQ(sandbox.run(kBadVersionArguments, QStringLiteral("ui.log")), 1);
    for (const QString &name : GetParam().gone)
        EXPECT_FALSE(QFileInfo::exists(sandbox.appDir() + QLatin1Char('/') + name)) << name.toStdString();
    for (const QString &name : GetParam().kept)
        EXPECT_TRUE(QFileInfo::exists(sandbox.appDir() + QLatin1Char('/') + name)) << name.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartUpCleaning,
    ::testing::Values(
        OldFilesCase{"EmptyOldFolderRemoved", {"old/"}, {"old"}, {"update"}},
        OldFilesCase{"OldFolderOfLeftoversRemoved", {"old/_old_update", "old/_old_libqjpeg.so"}, {"old"}, {}},
        OldFilesCase{"OldFolderHoldingFilesStays", {"old/_old_update", "old/notes.txt"}, {"old/_old_update"},
                     {"old/notes.txt"}},
        OldFilesCase{"LeftoversBesideTheProgram",
                     {"_old_update", "libQtGui.so.4", "_old_libQt5Core.so.5", "imageformats/_old_libqgif.so",
                      "imageformats/libqgif.so", "notes.txt"},
                     {"_old_update", "libQtGui.so.4", "_old_libQt5Core.so.5", "imageformats/_old_libqgif.so"},
                     {"update", "imageformats/libqgif.so", "notes.txt"}}),
    [](const ::testing::TestParamInfo<OldFilesCase> &info) { return std::string(info.param.name); });

} // namespace

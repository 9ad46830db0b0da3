#include "singleinstancechecker.h"

#include "filebytes.h"
#include "foreignobject.h"
#include "savedvariable.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <tuple>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 5000;

TEST(SingleInstanceName, FollowsExecutablePathAndHome)
{
    const QString reference = SingleInstanceChecker::serverNameFor("/opt/app/update", "/home/user");
    EXPECT_EQ(reference, "VN3ClientUpdatea524");

    struct Row {
        const char *name;
        const char *executable;
        const char *home;
        bool sameAsReference;
    };
    const Row rows[] = {
        {"executable_path_is_lowered", "/OPT/App/UPDATE", "/home/user", true},
        {"slashes_and_colons_removed", "opt:app:update", "home/user", true},
        {"home_is_not_lowered", "/opt/app/update", "/home/User", false},
        {"other_directory", "/opt/app2/update", "/home/user", false},
        {"other_user", "/opt/app/update", "/home/other", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SingleInstanceChecker::serverNameFor(row.executable, row.home) == reference, row.sameAsReference);
    }
}

// The run lock is named after the machine as QLockFile records it (its id,
// else its host name), and nothing the system reports as that name can
// lead the lock out of its directory or past a file name's length.
TEST(RunLockFileName, NamesTheMachineSafely)
{
    const QString longName(300, QLatin1Char('a'));
    struct Row {
        const char *name;
        QByteArray machineId;
        QString hostName;
        QString expected;
    };
    const Row rows[] = {
        {"machine_id_when_there_is_one", "3d1219c7c4c5404aaa1f6d2a48adfda4", "desk",
         "VN3ClientUpdatea524-3d1219c7c4c5404aaa1f6d2a48adfda4.lock"},
        {"host_name_without_an_id", "", "desk-01.lan", "VN3ClientUpdatea524-desk-01.lan.lock"},
        {"slashes_cannot_leave_the_directory", "", "../../etc/passwd", "VN3ClientUpdatea524-.._.._etc_passwd.lock"},
        {"spaces_and_non_ascii_replaced", "", QString::fromUtf8("B\xc3\xbcro PC"), "VN3ClientUpdatea524-B_ro_PC.lock"},
        {"control_bytes_in_the_id_replaced", QByteArray("ab\n/\0c", 6), "desk", "VN3ClientUpdatea524-ab___c.lock"},
        {"long_name_bounded", "", longName, "VN3ClientUpdatea524-" + QString(64, QLatin1Char('a')) + ".lock"},
        {"neither_gives_the_bare_name", "", "", "VN3ClientUpdatea524.lock"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SingleInstanceChecker::runLockFileNameFor("VN3ClientUpdatea524", row.machineId, row.hostName),
                  row.expected);
    }
}

// Every test gets its own HOME, system temporary directory and runtime
// directory, so its server name, socket and run lock are its own.
class SingleInstanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_home = m_root.filePath("home");
        m_tmp = m_root.filePath("tmp");
        const QString runtime = m_root.filePath("run");
        QDir().mkpath(m_home);
        QDir().mkpath(m_tmp);
        ASSERT_EQ(::mkdir(QFile::encodeName(runtime).constData(), 0700), 0);
        qputenv("HOME", QFile::encodeName(m_home));
        qputenv("TMPDIR", QFile::encodeName(m_tmp));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        // The configuration directory is then the default one in HOME.
        qunsetenv("VN3_CONFIG_DIR");
    }

    QString socketPath() const { return m_tmp + "/" + SingleInstanceChecker::serverName(); }

    // The probe program's instance name.
    QString probeName() const
    {
        return SingleInstanceChecker::serverNameFor(QFileInfo(VN_INSTANCE_PROBE).canonicalFilePath(), m_home);
    }
    // The probe program's run lock, were it taken in dir.
    QString probeLockIn(const QString &dir) const
    {
        return dir + "/" + SingleInstanceChecker::runLockFileName(probeName());
    }
    QString defaultConfigDir() const { return m_home + "/.vn3client"; }

    // The name that the toolkit makes up in the temporary directory for a
    // runtime directory when XDG_RUNTIME_DIR gives none: easy to guess, and
    // free for any user to take first.
    QString runtimeFallbackPath() const
    {
        const passwd *user = ::getpwuid(::geteuid());
        return m_tmp + "/runtime-" + (user ? QFile::decodeName(user->pw_name) : QString());
    }

    // Connects a prober of our own to this test's instance name.
    static bool connectProber(QLocalSocket &socket)
    {
        socket.connectToServer(SingleInstanceChecker::serverName());
        return socket.waitForConnected(kWaitMs);
    }

    // A socket file that nobody listens on, as a crashed run leaves it.
    void makeStaleSocket() { makeStaleSocketAt(socketPath()); }
    static void makeStaleSocketAt(const QString &socketFile)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketFile);
        ASSERT_LT(static_cast<size_t>(path.size()), sizeof(address.sun_path));
        memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        ::close(fd);
        ASSERT_TRUE(QFileInfo::exists(socketFile));
    }

    vntest::SavedVariable m_savedHome{"HOME"};
    vntest::SavedVariable m_savedTmp{"TMPDIR"};
    vntest::SavedVariable m_savedRuntime{"XDG_RUNTIME_DIR"};
    vntest::SavedVariable m_savedConfig{"VN3_CONFIG_DIR"};
    QTemporaryDir m_root;
    QString m_home;
    QString m_tmp;
};

TEST_F(SingleInstanceTest, ProbeReachesRunningInstance)
{
    SingleInstanceChecker checker(nullptr);
    ASSERT_TRUE(checker.isListening());
    QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);

    EXPECT_TRUE(SingleInstanceChecker::sendMessage("#"));
    ASSERT_TRUE(spy.wait(kWaitMs));
    EXPECT_EQ(spy.takeFirst().first().toString(), "#");

    // Nothing to write: the probe fails even though someone listens.
    EXPECT_FALSE(SingleInstanceChecker::sendMessage(""));
    QTest::qWait(100);
    EXPECT_TRUE(spy.isEmpty());
}

TEST_F(SingleInstanceTest, MessageEndsAtFirstNul)
{
    SingleInstanceChecker checker(nullptr);
    QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
    QLocalSocket socket;
    ASSERT_TRUE(connectProber(socket));
    socket.write(QByteArray("#\0x", 3));
    ASSERT_TRUE(socket.waitForBytesWritten(kWaitMs));
    ASSERT_TRUE(spy.wait(kWaitMs));
    EXPECT_EQ(spy.takeFirst().first().toString(), "#");
}

// Only the newest connection is read, and only its first piece: a prober
// replaced before it was read delivers nothing, and the rest of a message
// that arrives in two pieces is not read.
TEST_F(SingleInstanceTest, OnlyTheNewestConnectionsFirstReadCounts)
{
    SingleInstanceChecker checker(nullptr);
    QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
    QLocalSocket replaced;
    ASSERT_TRUE(connectProber(replaced));
    QLocalSocket newest;
    ASSERT_TRUE(connectProber(newest));
    ASSERT_TRUE(QTest::qWaitFor([&] { return replaced.state() == QLocalSocket::UnconnectedState; }, kWaitMs));

    newest.write("#");
    ASSERT_TRUE(newest.waitForBytesWritten(kWaitMs));
    ASSERT_TRUE(spy.wait(kWaitMs));
    newest.write("x");
    EXPECT_TRUE(QTest::qWaitFor([&] { return newest.state() == QLocalSocket::UnconnectedState; }, kWaitMs));
    QTest::qWait(50);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), "#");
}

TEST_F(SingleInstanceTest, StaleSocketDoesNotBlock)
{
    makeStaleSocket();
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(SingleInstanceChecker::sendMessage("#"));
    EXPECT_LT(timer.elapsed(), 1000);

    SingleInstanceChecker checker(nullptr);
    EXPECT_TRUE(checker.isListening());
    QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
    EXPECT_TRUE(SingleInstanceChecker::sendMessage("#"));
    EXPECT_TRUE(spy.wait(kWaitMs));
}

TEST_F(SingleInstanceTest, SocketOfAnotherUserIsNotProbed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a socket to another user";
    QLocalServer foreign;
    ASSERT_TRUE(foreign.listen(SingleInstanceChecker::serverName()));
    ASSERT_EQ(::chown(QFile::encodeName(socketPath()).constData(), 65534, 65534), 0);

    EXPECT_FALSE(SingleInstanceChecker::sendMessage("#"));
    QTest::qWait(100);
    EXPECT_FALSE(foreign.hasPendingConnections());
    // Give the run lock back for the next test.
    SingleInstanceChecker checker(nullptr);
}

// Runs the probe program (a copy of main's probe and listen) in this
// test's HOME and TMPDIR.
class ProbeProcess
{
public:
    // message: what the probe sends instead of "#".
    ProbeProcess(const QString &home, const QString &tmp, const QString &log, int runMs, int gapMs = 0,
                 const char *message = nullptr)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("TMPDIR", tmp);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{QString::number(runMs), QString::number(gapMs), log};
        if (message)
            arguments << QString::fromUtf8(message);
        m_process.start(VN_INSTANCE_PROBE, arguments);
    }
    ~ProbeProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    // Ends it as a crash would: nothing of it is cleaned up.
    void killHard()
    {
        m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }
    // The exit status, or -1 when it did not start, crashed or did not end
    // in time.
    int exitCode(int waitMs = 15000)
    {
        if (isRunning())
            m_process.waitForFinished(waitMs);
        if (isRunning() || m_process.error() == QProcess::FailedToStart
            || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }

private:
    QProcess m_process;
};

TEST_F(SingleInstanceTest, SecondInstanceEndsWithZeroAndFirstGetsHash)
{
    const QString firstLog = m_root.filePath("first.log");
    const QString secondLog = m_root.filePath("second.log");
    // The first runs until it is sent "#", however long the others take to
    // start on a loaded machine.
    ProbeProcess first(m_home, m_tmp, firstLog, 10000);
    EXPECT_TRUE(QTest::qWaitFor([&] { return vntest::readBytes(firstLog).contains("listening\n"); }, 10000));

    // Nothing to write: the probe fails although an instance listens and
    // holds the run lock, so that start runs (unreachable) for its time.
    const QString emptyLog = m_root.filePath("empty.log");
    ProbeProcess empty(m_home, m_tmp, emptyLog, 100, 0, "");
    EXPECT_EQ(empty.exitCode(), 10);
    EXPECT_EQ(vntest::readBytes(emptyLog), "not listening\n");

    ProbeProcess second(m_home, m_tmp, secondLog, 2500);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(vntest::readBytes(secondLog).isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return vntest::readBytes(firstLog).contains("message #\n"); }, 5000));
    EXPECT_EQ(first.exitCode(), 10);
}

TEST_F(SingleInstanceTest, TwoStartsAtOnceOnlyOneRuns)
{
    const QString log = m_root.filePath("both.log");
    // Both probe before either listens; the one that runs stays until the
    // other has told it, so a late start still finds it.
    ProbeProcess a(m_home, m_tmp, log, 10000, 500);
    ProbeProcess b(m_home, m_tmp, log, 10000, 500);
    const QList<int> codes = {a.exitCode(), b.exitCode()};
    EXPECT_EQ(codes.count(10), 1) << codes[0] << " " << codes[1];
    EXPECT_EQ(codes.count(0), 1) << codes[0] << " " << codes[1];
    EXPECT_EQ(vntest::readBytes(log).count("listening\n"), 1);
}

// A start that lost the run lock waits for the winner to listen; when the
// winner dies before that, the waiting start runs in its place instead of
// leaving nothing running.
TEST_F(SingleInstanceTest, TheLoserRunsWhenTheWinnerDiesBeforeListening)
{
    const QString winnerLog = m_root.filePath("winner.log");
    // It holds the lock, then takes long to get to listening.
    ProbeProcess winner(m_home, m_tmp, winnerLog, 15000, 8000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(probeLockIn(m_root.filePath("run"))); }, 10000));

    const QString loserLog = m_root.filePath("loser.log");
    ProbeProcess loser(m_home, m_tmp, loserLog, 15000);
    // Long enough for the loser to find the lock taken and start waiting.
    QTest::qWait(1500);
    winner.killHard();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !vntest::readBytes(loserLog).isEmpty() || !loser.isRunning(); }, 15000));
    EXPECT_EQ(vntest::readBytes(loserLog), "listening\n");
    EXPECT_TRUE(vntest::readBytes(winnerLog).isEmpty());
    EXPECT_TRUE(loser.isRunning());
}

// What VN3_CONFIG_DIR (or its default in HOME) is when the runtime
// directory is refused, and whether the run lock may live there.
enum class ConfigDirKind {
    Missing,            // the default, not made yet
    ReadableByAll,      // 0755, as an older client may have made it; named with a final "/"
    LinkToPrivate,      // a link, named with a final "/", to a 0700 directory of ours
    GroupWritable,      // 0770
    OfAnotherUser,      // nobody's, 0755
};

struct ConfigDirCase {
    const char *name;
    ConfigDirKind kind;
    bool holdsLock;
    mode_t modeAfter; // of the directory where the lock would be, 0: not checked
};

void PrintTo(const ConfigDirCase &c, std::ostream *os)
{
    *os << c.name;
}

class ConfigDirForTheRunLock : public SingleInstanceTest, public ::testing::WithParamInterface<ConfigDirCase>
{
protected:
    // Sets the row's directory up; gives the directory in which a lock
    // taken through it would appear.
    QString prepare(ConfigDirKind kind)
    {
        const QString dir = m_root.filePath("config");
        switch (kind) {
        case ConfigDirKind::Missing:
            return defaultConfigDir();
        case ConfigDirKind::ReadableByAll:
            EXPECT_EQ(::mkdir(QFile::encodeName(dir).constData(), 0755), 0);
            EXPECT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
            qputenv("VN3_CONFIG_DIR", QFile::encodeName(dir + "/"));
            return dir;
        case ConfigDirKind::LinkToPrivate: {
            EXPECT_EQ(::mkdir(QFile::encodeName(dir).constData(), 0700), 0);
            const QString link = m_root.filePath("config-link");
            EXPECT_EQ(::symlink(QFile::encodeName(dir).constData(), QFile::encodeName(link).constData()), 0);
            qputenv("VN3_CONFIG_DIR", QFile::encodeName(link + "/"));
            return dir;
        }
        case ConfigDirKind::GroupWritable:
            EXPECT_EQ(::mkdir(QFile::encodeName(dir).constData(), 0770), 0);
            EXPECT_EQ(::chmod(QFile::encodeName(dir).constData(), 0770), 0);
            qputenv("VN3_CONFIG_DIR", QFile::encodeName(dir));
            return dir;
        case ConfigDirKind::OfAnotherUser:
            EXPECT_EQ(::mkdir(QFile::encodeName(dir).constData(), 0755), 0);
            EXPECT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
            EXPECT_EQ(::chown(QFile::encodeName(dir).constData(), vntest::kNobody, vntest::kNobody), 0);
            qputenv("VN3_CONFIG_DIR", QFile::encodeName(dir));
            return dir;
        }
        return QString();
    }
};

// XDG_RUNTIME_DIR names a directory open to others, so the lock has to go
// elsewhere. A private configuration directory takes it, and two starts at
// once give one run. Anything else holds no lock, and starts are then told
// apart by the probe alone: they still run and reach each other (those rows
// are guards).
TEST_P(ConfigDirForTheRunLock, HoldsTheLockOnlyWhenPrivate)
{
    const ConfigDirCase &row = GetParam();
    if (row.kind == ConfigDirKind::OfAnotherUser && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    const QString open = m_root.filePath("open");
    ASSERT_EQ(::mkdir(QFile::encodeName(open).constData(), 0755), 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(open));
    const QString dir = prepare(row.kind);

    const QString firstLog = m_root.filePath("first.log");
    ProbeProcess first(m_home, m_tmp, firstLog, 10000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vntest::readBytes(firstLog).isEmpty(); }, 10000));
    EXPECT_EQ(vntest::readBytes(firstLog), "listening\n");
    EXPECT_EQ(QFileInfo::exists(probeLockIn(dir)), row.holdsLock);
    EXPECT_FALSE(QFileInfo::exists(probeLockIn(open)));

    const QString secondLog = m_root.filePath("second.log");
    ProbeProcess second(m_home, m_tmp, secondLog, 2500);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.exitCode(), 10);
    EXPECT_EQ(vntest::readBytes(firstLog), "listening\nmessage #\n");
    EXPECT_TRUE(vntest::readBytes(secondLog).isEmpty());

    if (row.holdsLock) {
        // Both probe before either listens.
        const QString bothLog = m_root.filePath("both.log");
        ProbeProcess a(m_home, m_tmp, bothLog, 10000, 500);
        ProbeProcess b(m_home, m_tmp, bothLog, 10000, 500);
        const QList<int> codes = {a.exitCode(), b.exitCode()};
        EXPECT_TRUE(codes.contains(0) && codes.contains(10)) << codes[0] << " " << codes[1];
        EXPECT_EQ(vntest::readBytes(bothLog), "listening\nmessage #\n");
    }
    if (row.modeAfter != 0) {
        struct stat status;
        ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, row.modeAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigDirForTheRunLock,
    ::testing::Values(ConfigDirCase{"MissingIsMadePrivate", ConfigDirKind::Missing, true, 0700},
                      ConfigDirCase{"ReadableByAllKeepsItsMode", ConfigDirKind::ReadableByAll, true, 0755},
                      ConfigDirCase{"LinkIsNotFollowed", ConfigDirKind::LinkToPrivate, false, 0700},
                      ConfigDirCase{"GroupWritableIsRefused", ConfigDirKind::GroupWritable, false, 0770},
                      ConfigDirCase{"AnotherUsersIsRefused", ConfigDirKind::OfAnotherUser, false, 0755}),
    [](const ::testing::TestParamInfo<ConfigDirCase> &info) { return std::string(info.param.name); });

// The shared temporary directory is open to every user, and both names
// there that bear on the guard are easy to guess: the socket's, and the one
// the toolkit makes up for a runtime directory when XDG_RUNTIME_DIR, unset
// or empty, gives none.
enum class SharedName { Socket, RuntimeFallbackXdgUnset, RuntimeFallbackXdgEmpty };

using ForeignNameCase = std::tuple<vntest::ForeignKind, SharedName>;

class ForeignObjectAtSharedName : public SingleInstanceTest, public ::testing::WithParamInterface<ForeignNameCase>
{
};

// Another user's object under either name neither keeps the update from
// running nor lets two starts at once both run; the one that runs is
// reachable whenever it can listen, and the object is left alone.
TEST_P(ForeignObjectAtSharedName, NeitherStopsNorDoublesTheRun)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to leave objects that belong to another user";
    const vntest::ForeignKind kind = std::get<0>(GetParam());
    const SharedName where = std::get<1>(GetParam());
    const bool atSocket = where == SharedName::Socket;
    // As the system's temporary directory is.
    ASSERT_EQ(::chmod(QFile::encodeName(m_tmp).constData(), 01777), 0);
    if (where == SharedName::RuntimeFallbackXdgUnset)
        qunsetenv("XDG_RUNTIME_DIR");
    if (where == SharedName::RuntimeFallbackXdgEmpty)
        qputenv("XDG_RUNTIME_DIR", "");
    const QString planted = atSocket ? m_tmp + "/" + probeName() : runtimeFallbackPath();
    ASSERT_TRUE(vntest::plantForeignObject(kind, planted));
    // Listening would take the name from its owner.
    const QByteArray ran = atSocket ? "not listening\n" : "listening\n";

    const QString oneLog = m_root.filePath("one.log");
    ProbeProcess one(m_home, m_tmp, oneLog, 200);
    EXPECT_EQ(one.exitCode(), 10);
    EXPECT_EQ(vntest::readBytes(oneLog), ran);

    // Both probe before either listens; each runs until it is sent "#".
    const QString bothLog = m_root.filePath("both.log");
    ProbeProcess a(m_home, m_tmp, bothLog, 15000, 500);
    ProbeProcess b(m_home, m_tmp, bothLog, 15000, 500);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !a.isRunning() || !b.isRunning(); }, 10000));
    if (atSocket) {
        // Nobody can tell the one that runs; it goes on.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !vntest::readBytes(bothLog).isEmpty(); }, 5000));
        ASSERT_NE(a.isRunning(), b.isRunning());
        EXPECT_EQ((a.isRunning() ? b : a).exitCode(), 0);
        EXPECT_EQ(vntest::readBytes(bothLog), ran);
    } else {
        const QList<int> codes = {a.exitCode(), b.exitCode()};
        EXPECT_TRUE(codes.contains(0) && codes.contains(10)) << codes[0] << " " << codes[1];
        EXPECT_EQ(vntest::readBytes(bothLog), ran + "message #\n");
    }
    EXPECT_TRUE(vntest::holdsForeignObject(kind, planted));
}

const vntest::ForeignKind kAllForeignKinds[] = {vntest::ForeignKind::RegularFile, vntest::ForeignKind::BrokenLink,
                                                vntest::ForeignKind::LinkToFile, vntest::ForeignKind::Fifo,
                                                vntest::ForeignKind::Directory};

std::string foreignNameCaseName(const ::testing::TestParamInfo<ForeignNameCase> &info)
{
    const char *where = "AtSocketName";
    if (std::get<1>(info.param) == SharedName::RuntimeFallbackXdgUnset)
        where = "AtRuntimeFallbackXdgUnset";
    else if (std::get<1>(info.param) == SharedName::RuntimeFallbackXdgEmpty)
        where = "AtRuntimeFallbackXdgEmpty";
    return std::string(vntest::foreignKindName(std::get<0>(info.param))) + where;
}

INSTANTIATE_TEST_SUITE_P(Socket, ForeignObjectAtSharedName,
                         ::testing::Combine(::testing::ValuesIn(kAllForeignKinds),
                                            ::testing::Values(SharedName::Socket)),
                         foreignNameCaseName);

// A link, a directory and a plain file, each with XDG_RUNTIME_DIR unset and
// empty.
INSTANTIATE_TEST_SUITE_P(RuntimeFallback, ForeignObjectAtSharedName,
                         ::testing::Combine(::testing::Values(vntest::ForeignKind::BrokenLink,
                                                              vntest::ForeignKind::Directory,
                                                              vntest::ForeignKind::RegularFile),
                                            ::testing::Values(SharedName::RuntimeFallbackXdgUnset,
                                                              SharedName::RuntimeFallbackXdgEmpty)),
                         foreignNameCaseName);

// Another user's directory at the runtime fallback name, and no
// XDG_RUNTIME_DIR: the cases around a lock that cannot live there.
class RuntimeFallbackTaken : public SingleInstanceTest
{
protected:
    void SetUp() override
    {
        SingleInstanceTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to leave objects that belong to another user";
        ASSERT_EQ(::chmod(QFile::encodeName(m_tmp).constData(), 01777), 0);
        qunsetenv("XDG_RUNTIME_DIR");
        ASSERT_TRUE(vntest::plantForeignObject(vntest::ForeignKind::Directory, runtimeFallbackPath()));
    }
};

// The socket of a killed run stays behind; the next start still takes the
// lock, so it may clear that socket, listens, and a later start reaches it.
TEST_F(RuntimeFallbackTaken, AKilledRunLeavesNoLaterStartUnreachable)
{
    const QString killedLog = m_root.filePath("killed.log");
    ProbeProcess killed(m_home, m_tmp, killedLog, 15000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vntest::readBytes(killedLog) == "listening\n"; }, 10000));
    killed.killHard();
    ASSERT_TRUE(QFileInfo::exists(m_tmp + "/" + probeName()));

    const QString nextLog = m_root.filePath("next.log");
    ProbeProcess next(m_home, m_tmp, nextLog, 15000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vntest::readBytes(nextLog).isEmpty(); }, 10000));
    EXPECT_EQ(vntest::readBytes(nextLog), "listening\n");

    const QString laterLog = m_root.filePath("later.log");
    ProbeProcess later(m_home, m_tmp, laterLog, 2500);
    EXPECT_EQ(later.exitCode(), 0);
    EXPECT_EQ(next.exitCode(), 10);
    EXPECT_EQ(vntest::readBytes(nextLog), "listening\nmessage #\n");
}

// The other user frees the name while one start holds the lock and a
// second is about to take it; the second must look for the lock where the
// first took it, not in a runtime directory of its own made at that name.
TEST_F(RuntimeFallbackTaken, FreeingTheNameBetweenTwoStartsDoesNotLetBothRun)
{
    const QString log = m_root.filePath("both.log");
    // It holds the lock, then takes as long to listen as a slow start-up.
    ProbeProcess first(m_home, m_tmp, log, 15000, 3000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(probeLockIn(defaultConfigDir())); }, 10000));
    ASSERT_EQ(::rmdir(QFile::encodeName(runtimeFallbackPath()).constData()), 0);

    // It waits for the first to listen and tells it.
    ProbeProcess second(m_home, m_tmp, log, 15000);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return vntest::readBytes(log) == "listening\nmessage #\n"; }, 10000))
        << vntest::readBytes(log).toStdString();
    EXPECT_EQ(first.exitCode(), 10);
}

// No private directory for a run lock anywhere, so starts are told apart by
// the probe alone.
enum class NoLockDirs {
    RuntimeUnsetConfigGroupWritable, // XDG_RUNTIME_DIR unset, VN3_CONFIG_DIR 0770
    RuntimeOpenConfigALink,          // XDG_RUNTIME_DIR 0755, VN3_CONFIG_DIR a link
};

// What a start finds under the socket's name.
enum class LeftAtName {
    KilledRunsSocket,       // ours: a run killed while it listened
    AnotherUsersDeadSocket, // nobody's, and nothing listens on it
};

struct NoLockCase {
    const char *name;
    NoLockDirs dirs;
    LeftAtName left;
};

void PrintTo(const NoLockCase &c, std::ostream *os)
{
    *os << c.name;
}

class WithoutAnyRunLock : public SingleInstanceTest, public ::testing::WithParamInterface<NoLockCase>
{
protected:
    // Sets the row's directories up; gives the configuration directory
    // where no lock may appear.
    QString prepare(NoLockDirs dirs)
    {
        const QString config = m_root.filePath("config");
        switch (dirs) {
        case NoLockDirs::RuntimeUnsetConfigGroupWritable:
            qunsetenv("XDG_RUNTIME_DIR");
            EXPECT_EQ(::mkdir(QFile::encodeName(config).constData(), 0770), 0);
            EXPECT_EQ(::chmod(QFile::encodeName(config).constData(), 0770), 0);
            qputenv("VN3_CONFIG_DIR", QFile::encodeName(config));
            return config;
        case NoLockDirs::RuntimeOpenConfigALink: {
            const QString open = m_root.filePath("open");
            EXPECT_EQ(::mkdir(QFile::encodeName(open).constData(), 0755), 0);
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(open));
            EXPECT_EQ(::mkdir(QFile::encodeName(config).constData(), 0700), 0);
            const QString link = m_root.filePath("config-link");
            EXPECT_EQ(::symlink(QFile::encodeName(config).constData(), QFile::encodeName(link).constData()), 0);
            qputenv("VN3_CONFIG_DIR", QFile::encodeName(link));
            return config;
        }
        }
        return QString();
    }
};

// Our socket left by a killed run answers nothing, and no lock holder will
// ever clear it: the next start clears it and listens, so a later start
// reaches it. A live instance's socket is never taken (a start that probes
// with nothing to write runs beside it, unreachable), and another user's
// socket stays as it is (a guard).
TEST_P(WithoutAnyRunLock, AKilledRunsSocketIsClearedAndOnlyThat)
{
    const NoLockCase &row = GetParam();
    if (row.left == LeftAtName::AnotherUsersDeadSocket && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to leave a socket that belongs to another user";
    const QString config = prepare(row.dirs);
    const QString socket = m_tmp + "/" + probeName();

    if (row.left == LeftAtName::KilledRunsSocket) {
        const QString killedLog = m_root.filePath("killed.log");
        ProbeProcess killed(m_home, m_tmp, killedLog, 15000);
        ASSERT_TRUE(QTest::qWaitFor([&] { return vntest::readBytes(killedLog) == "listening\n"; }, 10000));
        killed.killHard();
    } else {
        makeStaleSocketAt(socket);
        ASSERT_EQ(::chown(QFile::encodeName(socket).constData(), vntest::kNobody, vntest::kNobody), 0);
    }
    ASSERT_TRUE(QFileInfo::exists(socket));

    const QString firstLog = m_root.filePath("first.log");
    ProbeProcess first(m_home, m_tmp, firstLog, 15000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vntest::readBytes(firstLog).isEmpty() || !first.isRunning(); }, 10000));
    EXPECT_FALSE(QFileInfo::exists(probeLockIn(config)));

    if (row.left == LeftAtName::AnotherUsersDeadSocket) {
        EXPECT_EQ(vntest::readBytes(firstLog), "not listening\n");
        struct stat status;
        ASSERT_EQ(::lstat(QFile::encodeName(socket).constData(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_uid, vntest::kNobody);
        return;
    }
    EXPECT_EQ(vntest::readBytes(firstLog), "listening\n");

    const QString emptyLog = m_root.filePath("empty.log");
    ProbeProcess empty(m_home, m_tmp, emptyLog, 100, 0, "");
    EXPECT_EQ(empty.exitCode(), 10);
    EXPECT_EQ(vntest::readBytes(emptyLog), "not listening\n");

    const QString secondLog = m_root.filePath("second.log");
    ProbeProcess second(m_home, m_tmp, secondLog, 2500);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(vntest::readBytes(secondLog).isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return vntest::readBytes(firstLog) == "listening\nmessage #\n"; }, 5000))
        << vntest::readBytes(firstLog).toStdString();
    EXPECT_EQ(first.exitCode(), 10);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WithoutAnyRunLock,
    ::testing::Values(NoLockCase{"KilledRunRuntimeUnsetConfigGroupWritable",
                                 NoLockDirs::RuntimeUnsetConfigGroupWritable, LeftAtName::KilledRunsSocket},
                      NoLockCase{"KilledRunRuntimeOpenConfigALink", NoLockDirs::RuntimeOpenConfigALink,
                                 LeftAtName::KilledRunsSocket},
                      NoLockCase{"AnotherUsersDeadSocketStays", NoLockDirs::RuntimeUnsetConfigGroupWritable,
                                 LeftAtName::AnotherUsersDeadSocket}),
    [](const ::testing::TestParamInfo<NoLockCase> &info) { return std::string(info.param.name); });

// Two starts at once without any lock after a killed run: both probes fail
// and both run, as the probe alone always let them; whichever of them
// holds the name once both have cleared and listened is reached by a later
// start, where before neither could listen at all.
TEST_F(SingleInstanceTest, WithoutAnyRunLockOneOfTwoStartsAtOnceIsReached)
{
    qunsetenv("XDG_RUNTIME_DIR");
    const QString config = m_root.filePath("config");
    ASSERT_EQ(::mkdir(QFile::encodeName(config).constData(), 0770), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(config).constData(), 0770), 0);
    qputenv("VN3_CONFIG_DIR", QFile::encodeName(config));

    const QString killedLog = m_root.filePath("killed.log");
    ProbeProcess killed(m_home, m_tmp, killedLog, 15000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vntest::readBytes(killedLog) == "listening\n"; }, 10000));
    killed.killHard();
    ASSERT_TRUE(QFileInfo::exists(m_tmp + "/" + probeName()));

    // Both probe before either listens.
    const QString bothLog = m_root.filePath("both.log");
    ProbeProcess a(m_home, m_tmp, bothLog, 15000, 500);
    ProbeProcess b(m_home, m_tmp, bothLog, 15000, 500);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vntest::readBytes(bothLog).count('\n') == 2; }, 10000))
        << vntest::readBytes(bothLog).toStdString();
    // At least one listens; with both clearing at the same moment both may.
    EXPECT_TRUE(vntest::readBytes(bothLog).split('\n').contains("listening"))
        << vntest::readBytes(bothLog).toStdString();

    const QString laterLog = m_root.filePath("later.log");
    ProbeProcess later(m_home, m_tmp, laterLog, 2500);
    EXPECT_EQ(later.exitCode(), 0);
    EXPECT_TRUE(vntest::readBytes(laterLog).isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return vntest::readBytes(bothLog).contains("message #\n"); }, 5000));
    // The one reached ends after its message; on a loaded machine that
    // takes a while. The other runs on for its time.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !a.isRunning() || !b.isRunning(); }, 10000));
    EXPECT_EQ(vntest::readBytes(bothLog).count("message #\n"), 1) << vntest::readBytes(bothLog).toStdString();
    EXPECT_NE(a.isRunning(), b.isRunning());
}

// A lock file that another machine sharing the configuration directory
// wrote: QLockFile cannot tell whether its holder still runs.
struct OtherMachineLockCase {
    const char *name;
    bool underItsOwnName; // else under the name without a machine, as all machines once shared
    bool held;            // by a live process, else left by a killed run
};

void PrintTo(const OtherMachineLockCase &c, std::ostream *os)
{
    *os << c.name;
}

class LockOfAnotherMachine : public SingleInstanceTest, public ::testing::WithParamInterface<OtherMachineLockCase>
{
};

// It does not stop a start here, which takes its own lock beside it, runs
// and is reached; the other machine's file is left as it is. The row under
// that machine's own name is a guard.
TEST_P(LockOfAnotherMachine, DoesNotStopAStartHere)
{
    const OtherMachineLockCase &row = GetParam();
    // The runtime directory is refused: the configuration directory holds
    // the lock.
    const QString open = m_root.filePath("open");
    ASSERT_EQ(::mkdir(QFile::encodeName(open).constData(), 0755), 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(open));
    const QString config = defaultConfigDir();
    ASSERT_EQ(::mkdir(QFile::encodeName(config).constData(), 0700), 0);

    const QByteArray otherId = "0123456789abcdef0123456789abcdef";
    ASSERT_NE(QSysInfo::machineUniqueId(), otherId);
    const QString planted = config + "/"
        + (row.underItsOwnName ? SingleInstanceChecker::runLockFileNameFor(probeName(), otherId, "elsewhere")
                               : probeName() + ".lock");
    // QLockFile's own record: process, program, host and machine id.
    const QByteArray record = QByteArray::number(row.held ? qint64(::getpid()) : qint64(4194000)) + "\ninstanceprobe\n"
        + "elsewhere\n" + otherId + "\n";
    ASSERT_TRUE(vntest::writeBytes(planted, record));
    const int holder = ::open(QFile::encodeName(planted).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    if (row.held) {
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    }

    const QString firstLog = m_root.filePath("first.log");
    ProbeProcess first(m_home, m_tmp, firstLog, 15000);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !vntest::readBytes(firstLog).isEmpty() || !first.isRunning(); }, 15000));
    EXPECT_EQ(vntest::readBytes(firstLog), "listening\n");
    EXPECT_TRUE(QFileInfo::exists(probeLockIn(config)));

    const QString secondLog = m_root.filePath("second.log");
    ProbeProcess second(m_home, m_tmp, secondLog, 2500);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return vntest::readBytes(firstLog) == "listening\nmessage #\n"; }, 5000))
        << vntest::readBytes(firstLog).toStdString();
    EXPECT_EQ(first.exitCode(), 10);
    EXPECT_EQ(vntest::readBytes(planted), record);
    ::close(holder);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LockOfAnotherMachine,
    ::testing::Values(OtherMachineLockCase{"LeftUnderTheSharedName", false, false},
                      OtherMachineLockCase{"HeldUnderTheSharedName", false, true},
                      OtherMachineLockCase{"HeldUnderItsOwnName", true, true}),
    [](const ::testing::TestParamInfo<OtherMachineLockCase> &info) { return std::string(info.param.name); });

} // namespace

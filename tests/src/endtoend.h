#pragma once

// The sandbox of the end-to-end runs, whole updates with the real program:
// step one started in a sample install as a user would start it, step two
// started by step one, against a release
// made by the release tool, signed with the build's development key and
// served on 127.0.0.1. Headless, in a sandbox (TMPDIR, HOME, VN3_CONFIG_DIR);
// a preloaded library logs the windows and message boxes and answers the
// boxes. The alpha channel of the sandbox's update.ini points the downloads
// at the local server and names the version, and a cached banner stands in
// for the banner query, so nothing leaves the machine.

#include "cryptsigning.h"
#include "filebytes.h"
#include "httptestserver.h"
#include "installsnapshot.h"
#include "programsandbox.h"
#include "releasewriter.h"
#include "tempdir.h"
#include "testbytes.h"
#include "waituntil.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <functional>

#ifndef VN_DEV_PRIVATE_KEY_FILE
#define VN_DEV_PRIVATE_KEY_FILE ""
#endif
// The emulator that runs the build's programs, when the machine cannot.
#ifndef VN_TEST_EMULATOR
#define VN_TEST_EMULATOR ""
#endif

namespace e2e {

// A whole update of the sanitized program, both steps with their fixed
// waits (2000 ms before the update, 1000 ms before each hand-over).
inline constexpr int kRunMs = 60000;
inline constexpr int kVersion = 2;
inline const QString kCancelledBox = QStringLiteral("box Update|Update cancelled.");
inline const QString kUserSettings = QStringLiteral("update/streams");

// The URL path of a payload of the release.
inline QString payload(const QString &name)
{
    return QStringLiteral("/%1/files/%2").arg(kVersion).arg(name);
}

inline QByteArray bytes(const vntest::Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

inline QByteArray lines(const char *text, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += QByteArray(text) + ' ' + QByteArray::number(i) + '\n';
    return out;
}

class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!QFileInfo::exists(QStringLiteral(VN_DEV_PRIVATE_KEY_FILE)))
            GTEST_SKIP() << "the build verifies with a configured key; its private half is not here";
        ASSERT_TRUE(m_root.isValid());
        for (const QString &dir : {install(), newTree(), channel(), tmp(), home(), config()})
            QDir().mkpath(dir);
        makeTrees();
        ASSERT_NO_FATAL_FAILURE(writeRelease());
        m_server.setRoot(channel());
        ASSERT_TRUE(m_server.listen());
        pointConfigAtServer();
        // The user's own settings beside the program, which no step may lose.
        QSettings user(install() + QStringLiteral("/update.ini"), QSettings::IniFormat);
        user.setValue(kUserSettings, 3);
        user.sync();
        m_before = vntest::snapshotTree(install());
        seedBannerCache();
    }

    // A cached banner: the program asks no banner server, and step two
    // removes the cache when its window closes.
    void seedBannerCache() { vntest::seedBannerCache(tmp()); }

    void TearDown() override { killSandboxProcesses(); }

    QString path(const QString &name) const { return m_root.filePath(name); }
    QString install() const { return path(QStringLiteral("install")); }
    QString newTree() const { return path(QStringLiteral("new")); }
    QString channel() const { return path(QStringLiteral("channel")); }
    QString tmp() const { return path(QStringLiteral("tmp")); }
    QString home() const { return path(QStringLiteral("home")); }
    QString config() const { return path(QStringLiteral("config")); }
    QString marker() const { return path(QStringLiteral("client-started")); }
    QString uiLog() const { return path(QStringLiteral("ui.log")); }
    // Once this file exists, the UI hook closes the window as a user would
    // and confirms the question that follows.
    QString closeRequest() const { return path(QStringLiteral("close-now")); }

    void put(const QString &tree, const QString &file, const QByteArray &content, bool executable = false)
    {
        const QString p = tree + QLatin1Char('/') + file;
        ASSERT_TRUE(vntest::writeBytes(p, content));
        if (executable)
            QFile::setPermissions(p, QFile::permissions(p) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    }

    // Version 1 and version 2 of a client: real executables, one of them a
    // library whose code moved (patched through its element), data files, a
    // new file in a new sub-directory, a file and a folder that go away.
    void makeTrees()
    {
        const QByteArray updater = vntest::readBytes(QStringLiteral(VN_UPDATE_PROGRAM));
        const QByteArray client = bytes(vntest::fixture("elf/elf32x86.pie"));
        for (const QString &tree : {install(), newTree()}) {
            const bool v2 = tree == newTree();
            // The updater itself changes too, so that step one has work.
            put(tree, "update", v2 ? updater + "\nversion 2\n" : updater, true);
            put(tree, "vn3client_linux_x86", v2 ? client + "version 2" : client, true);
            put(tree, "lib/libvoice.so.4", bytes(vntest::fixture(v2 ? "release/libvoice-2.so" : "release/libvoice-1.so")),
                true);
            put(tree, "lib/libaudio.so.5", bytes(vntest::fixture("elf/elf32x86.so")), true);
            put(tree, "readme.txt", lines(v2 ? "Voicenest 2" : "Voicenest 1", 300));
            put(tree, "sounds/ring.raw", bytes(vntest::randomBytes(3000000, v2 ? 2 : 1)));
            put(tree, "translations/update_de.qm", "translation");
            put(tree, "vn3client_runscript.sh",
                v2 ? QStringLiteral("#!/bin/sh\npwd >'%1'\n").arg(marker()).toUtf8() : QByteArray("#!/bin/sh\n"), true);
        }
        put(newTree(), "plugins/effects/echo.txt", lines("echo", 20));
        put(install(), "obsolete.txt", "gone in version 2");
        put(install(), "oldplugins/a.txt", "gone in version 2");
    }

    void writeRelease()
    {
        ReleaseWriter writer;
        writer.setOldTree(install());
        writer.setNewTree(newTree());
        writer.setChannelDir(channel());
        writer.setVersion(kVersion);
        writer.addPackRule(QStringLiteral("plugins/*"), ReleaseWriter::PACK_GZIP);
        // The sanitized program is large and the sound is noise: both are
        // shipped as they are, and big files get no patch, whose making
        // takes long under the sanitizers.
        writer.addPackRule(QStringLiteral("update"), ReleaseWriter::PACK_PLAIN);
        writer.addPackRule(QStringLiteral("sounds/*"), ReleaseWriter::PACK_PLAIN);
        writer.setMaxPatchedFileSize(1000000);
        writer.setSigner([](const QString &file, QString *error) {
            try {
                CryptTools::init();
                CryptSigning::signFile(VN_DEV_PRIVATE_KEY_FILE, QFile::encodeName(file).toStdString());
                return true;
            } catch (const crypt_exception &e) {
                *error = QString::fromUtf8(e.what());
                return false;
            }
        });
        ASSERT_TRUE(writer.write()) << writer.errorString().toStdString();
        // What a client of version 1 downloads covers every kind of payload.
        QStringList kinds;
        for (const auto &f : writer.files())
            kinds << ReleaseWriter::kindName(f.hasPatch() ? f.patchKind : f.packedKind);
        for (const char *kind : {"plain", "gzip", "lzma-exe", "patch-elements"})
            ASSERT_TRUE(kinds.contains(kind)) << kind << " missing from " << kinds.join(' ').toStdString();
    }

    void pointConfigAtServer()
    {
        ASSERT_TRUE(vntest::writeBytes(
            config() + QStringLiteral("/update.ini"),
            QStringLiteral("[Channel]\nalpha=%1\nalphaRevno=%2\n").arg(m_server.baseUrl()).arg(kVersion).toUtf8()));
    }

    void start(QProcess &process)
    {
        QProcessEnvironment environment = vntest::sandboxEnvironment(tmp(), home(), config(), uiLog());
        environment.insert(QStringLiteral("VN_TEST_UI_CLOSE_FILE"), closeRequest());
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(install());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(install() + QStringLiteral("/update"), QStringList());
    }

    // Programs of this sandbox that step one started (step two from the
    // temporary folder); found through /proc, since they run detached.
    QList<pid_t> sandboxProcesses() const
    {
        QList<pid_t> pids;
        const QString prefix = QFileInfo(tmp()).canonicalFilePath() + QLatin1Char('/');
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool isPid = false;
            const pid_t pid = entry.toInt(&isPid);
            if (isPid && programOf(entry).startsWith(prefix))
                pids << pid;
        }
        return pids;
    }

    // The program that process pid runs. Under an emulator the process's
    // executable is the emulator, and the program is its first argument.
    static QString programOf(const QString &pid)
    {
        const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        const QString emulator = QStringLiteral(VN_TEST_EMULATOR);
        if (emulator.isEmpty() || exe.isEmpty() || exe != QFileInfo(emulator).canonicalFilePath())
            return exe;
        const QList<QByteArray> arguments = vntest::readBytes(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0');
        if (arguments.size() < 2)
            return exe;
        const QString program = QFile::decodeName(arguments.at(1));
        const QString canonical = QFileInfo(program).canonicalFilePath();
        if (!canonical.isEmpty())
            return canonical;
        // Step two removes the folder it runs from before it ends: its file
        // is gone, and only the name it was started by still says where it
        // ran, as the kernel's "(deleted)" link does for a native process.
        const QString cwd = QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget();
        return QDir::cleanPath(QDir(cwd).absoluteFilePath(program));
    }

    void killSandboxProcesses()
    {
        for (pid_t pid : sandboxProcesses())
            ::kill(pid, SIGKILL);
        vntest::waitUntil([&] { return sandboxProcesses().isEmpty(); }, 5000);
    }

    QString uiLogText() const { return QString::fromUtf8(vntest::readBytes(uiLog())); }
    bool sawCancelledBox() const { return uiLogText().contains(kCancelledBox); }
    QStringList tempFolders() const
    {
        return QDir(tmp()).entryList({QStringLiteral("voicenest_temp_*")}, QDir::Dirs);
    }

    // Step one to its end, then step two until its process has gone (or,
    // with a stop condition, until that holds). False when time ran out.
    bool runUpdate(const std::function<bool()> &stop = {})
    {
        QFile::remove(marker());
        QProcess stepOne;
        start(stepOne);
        const bool done = vntest::waitUntil(
            [&] {
                if (stop && stop())
                    return true;
                return stepOne.state() == QProcess::NotRunning && sandboxProcesses().isEmpty();
            },
            kRunMs);
        if (stepOne.state() != QProcess::NotRunning) {
            stepOne.kill();
            stepOne.waitForFinished();
        }
        return done;
    }

    // Every path of the install (update.ini aside) with the new tree's
    // bytes, and the user's settings still there.
    void expectNewTreeInstalled()
    {
        vntest::TreeSnapshot installed = vntest::snapshotTree(install());
        vntest::TreeSnapshot wanted = vntest::snapshotTree(newTree());
        installed.remove(QStringLiteral("update.ini"));
        for (vntest::TreeSnapshot *s : {&installed, &wanted}) {
            for (auto it = s->begin(); it != s->end(); ++it)
                it->mode = 0; // a file that the release gives no mode keeps the one the system gives it
        }
        EXPECT_EQ(vntest::treeDifferences(wanted, installed), "");
        EXPECT_EQ(QSettings(install() + QStringLiteral("/update.ini"), QSettings::IniFormat).value(kUserSettings),
                  3);
        EXPECT_TRUE(QFileInfo(install() + QStringLiteral("/update")).isExecutable());
    }

    void expectInstallUnchanged()
    {
        EXPECT_EQ(vntest::treeDifferences(m_before, vntest::snapshotTree(install())), "");
    }

    // A run that failed is followed by one without the fault, as a user
    // would start it again: it must bring the install up to version 2.
    void expectSecondRunSucceeds()
    {
        killSandboxProcesses();
        m_server.clearFaults();
        QFile::remove(closeRequest());
        seedBannerCache();
        if (m_server.port() == 0) {
            ASSERT_TRUE(m_server.listen());
            pointConfigAtServer();
        }
        QFile::remove(uiLog());
        m_server.clearRequests();
        ASSERT_TRUE(runUpdate());
        EXPECT_FALSE(sawCancelledBox()) << uiLogText().toStdString();
        SCOPED_TRACE("second run: " + uiLogText().toStdString() + m_server.requests().join(' ').toStdString() +
                     " temporary folders: " + tempFolders().join(' ').toStdString());
        expectNewTreeInstalled();
    }

    QTemporaryDir m_root;
    HttpTestServer m_server;
    vntest::TreeSnapshot m_before;
};

} // namespace e2e

// Whole updates with the real program: both steps, a kill during the
// replacements, two starts at once. The failure runs are in
// test_endtoendfailures.cpp, a program of their own so that both run at once.
#include "endtoend.h"

namespace {

using namespace e2e;

TEST_F(EndToEnd, BothStepsBringTheInstallToTheNewVersionAndStartTheClient)
{
    ASSERT_TRUE(runUpdate());
    EXPECT_FALSE(sawCancelledBox()) << uiLogText().toStdString();
    expectNewTreeInstalled();
    for (const char *gone : {"obsolete.txt", "oldplugins"})
        EXPECT_FALSE(QFileInfo::exists(install() + '/' + gone)) << gone;
    EXPECT_EQ(tempFolders(), QStringList());
    EXPECT_EQ(QDir(tmp()).entryList({QStringLiteral("voicenest_banner*")}), QStringList()) << "banner cache";
    // The client's run script ran in the install folder.
    EXPECT_EQ(QFileInfo(QString::fromUtf8(vntest::readBytes(marker())).trimmed()).canonicalFilePath(),
              QFileInfo(install()).canonicalFilePath());
    // Both steps asked for their own description; the patched library came
    // as its patch.
    const QStringList requests = m_server.requests();
    EXPECT_TRUE(requests.contains("/2/update_linux_x86.ini._lzma2_"));
    EXPECT_TRUE(requests.contains("/2/vn3_client_linux_x86.ini._lzma2_"));
    EXPECT_TRUE(requests.contains(payload("lib/libvoice.so.4._patch_")));
    EXPECT_FALSE(requests.contains(payload("lib/libvoice.so.4._lzma2_")));
}

// Step two killed while it replaces files. The replaced files have their
// earlier versions beside them (renamed aside, "<name>.vn3-kept"), which
// only the end of a successful list removes; nothing else is half-written,
// since unpacked and patched files are renamed into place whole.
TEST_F(EndToEnd, KilledDuringReplacementsAndRunAgain)
{
    const auto replacing = [&] {
        const vntest::TreeSnapshot now = vntest::snapshotTree(install());
        for (auto it = now.begin(); it != now.end(); ++it) {
            if (it.key() != QLatin1String("update.ini") && it.key() != QLatin1String(".") &&
                m_before.value(it.key()) != it.value())
                return true;
        }
        return false;
    };
    ASSERT_TRUE(runUpdate(replacing));
    killSandboxProcesses();
    const vntest::TreeSnapshot killed = vntest::snapshotTree(install());
    std::cout << "[          ] install when step two was killed:\n"
              << vntest::treeDifferences(m_before, killed) << std::flush;

    QFile::remove(uiLog());
    seedBannerCache();
    ASSERT_TRUE(runUpdate());
    EXPECT_FALSE(sawCancelledBox()) << uiLogText().toStdString();
    // What the second run leaves: the new tree, plus the kept versions that
    // the killed run had moved aside.
    vntest::TreeSnapshot installed = vntest::snapshotTree(install());
    QStringList kept;
    for (const QString &p : installed.keys()) {
        if (p.contains(QLatin1String(".vn3-kept"))) {
            kept << p;
            installed.remove(p);
        }
    }
    std::cout << "[          ] kept versions left behind: " << kept.join(' ').toStdString() << std::endl;
    installed.remove(QStringLiteral("update.ini"));
    vntest::TreeSnapshot wanted = vntest::snapshotTree(newTree());
    for (vntest::TreeSnapshot *s : {&installed, &wanted}) {
        for (auto it = s->begin(); it != s->end(); ++it)
            it->mode = 0;
    }
    EXPECT_EQ(vntest::treeDifferences(wanted, installed), "");
}

TEST_F(EndToEnd, OfTwoStartsAtOnceOneEndsAtOnceWithZero)
{
    QProcess first, second;
    start(first);
    start(second);
    // One of them finds the other and ends; the other runs the update.
    ASSERT_TRUE(vntest::waitUntil(
        [&] { return first.state() == QProcess::NotRunning || second.state() == QProcess::NotRunning; }, 20000));
    QProcess &ended = first.state() == QProcess::NotRunning ? first : second;
    QProcess &running = &ended == &first ? second : first;
    EXPECT_EQ(ended.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(ended.exitCode(), 0);
    EXPECT_EQ(running.state(), QProcess::Running);
    ASSERT_TRUE(vntest::waitUntil(
        [&] { return running.state() == QProcess::NotRunning && sandboxProcesses().isEmpty(); }, kRunMs));
    expectNewTreeInstalled();
}

} // namespace

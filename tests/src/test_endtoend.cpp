// Whole updates with the real program: both steps, kills during the
// replacements, two starts at once. The failure runs are in
// test_endtoendfailures.cpp, a program of their own so that both run at once.
#include "endtoend.h"

#include <QDirIterator>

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
    // The client's run script ran in the install folder. It runs detached
    // and is no program of the sandbox, so it may still be writing.
    EXPECT_TRUE(vntest::waitUntil([&] { return vntest::readBytes(marker()).endsWith('\n'); }, 10000));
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

// Step two killed (SIGKILL) while it replaces files, as soon as this many
// installed versions are kept beside their files ("<name>.vn3-kept"), or
// the updater's own is, when `updater` is set.
struct KillPoint
{
    const char *name;
    int kept;
    bool updater;
};

class EndToEndKill : public EndToEnd, public ::testing::WithParamInterface<KillPoint>
{
};

// The journal dies with the process; the next run, started from the install
// folder's "update" as a user would, finds the kept versions and the
// unfinished files and still ends with exactly the new tree.
TEST_P(EndToEndKill, NextRunEndsWithTheNewTreeAndNothingLeftOver)
{
    const auto keptCount = [&] {
        int n = 0;
        QDirIterator it(install(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            n += it.next().contains(QLatin1String(".vn3-kept")) ? 1 : 0;
        return n;
    };
    const QString keptUpdater = install() + QStringLiteral("/update.vn3-kept");
    // Only names are read, so the kill follows at once.
    ASSERT_TRUE(runUpdate([&] {
        return GetParam().updater ? QFileInfo::exists(keptUpdater) : keptCount() >= GetParam().kept;
    }));
    killSandboxProcesses();
    std::cout << "[          ] install when step two was killed:\n"
              << vntest::treeDifferences(m_before, vntest::snapshotTree(install())) << std::flush;
    EXPECT_GE(keptCount(), GetParam().kept);
    EXPECT_TRUE(QFileInfo(install() + QStringLiteral("/update")).isExecutable());

    QFile::remove(uiLog());
    seedBannerCache();
    ASSERT_TRUE(runUpdate());
    EXPECT_FALSE(sawCancelledBox()) << uiLogText().toStdString();
    expectNewTreeInstalled();
}

INSTANTIATE_TEST_SUITE_P(Replacements, EndToEndKill,
                         ::testing::Values(KillPoint{"AtTheFirstFile", 1, false},
                                           KillPoint{"WhileTheUpdaterIsReplaced", 0, true},
                                           KillPoint{"AfterMostFiles", 5, false}),
                         [](const ::testing::TestParamInfo<KillPoint> &info) { return std::string(info.param.name); });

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

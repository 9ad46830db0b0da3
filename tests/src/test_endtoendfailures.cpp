// Runs that fail in step two (a corrupted payload, the server gone, a
// user's cancel, a signature that does not verify): each leaves the install
// as it was, and a run without the fault then completes the update.
#include "endtoend.h"

#include "lzmafile.h"

namespace {

using namespace e2e;

struct FailureCase
{
    const char *name;
    std::function<void(HttpTestServer &)> inject;
};

class EndToEndFailure : public EndToEnd, public ::testing::WithParamInterface<FailureCase>
{
};

// Each fault fails step two after step one has finished: the window says
// so, nothing of the install has changed, and a run without the fault
// completes the update.
TEST_P(EndToEndFailure, LeavesTheInstallAsItWasAndASecondRunSucceeds)
{
    GetParam().inject(m_server);
    ASSERT_TRUE(runUpdate([&] { return sawCancelledBox(); })) << uiLogText().toStdString();
    EXPECT_TRUE(sawCancelledBox()) << uiLogText().toStdString();
    // The journal has put everything back before the box shows.
    killSandboxProcesses();
    expectInstallUnchanged();
    expectSecondRunSucceeds();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EndToEndFailure,
    ::testing::Values(
        FailureCase{"CorruptedPayload",
                    [](HttpTestServer &server) {
                        server.corruptByte(payload("lib/libvoice.so.4._patch_"), 100);
                    }},
        FailureCase{"ServerGoneMidDownload",
                    [](HttpTestServer &server) {
                        // The server stops while it sends the big sound file;
                        // every later attempt finds nobody listening.
                        const QString ring = payload("sounds/ring.raw");
                        server.stallNext(ring, 1000000);
                        auto *once = new QObject(&server);
                        QObject::connect(&server, &HttpTestServer::requestReceived, once, [&server, once, ring](const QString &p) {
                            if (p != ring)
                                return;
                            delete once;
                            QTimer::singleShot(300, &server, [&server] { server.close(); });
                        });
                    }}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// The user closes the window while step two downloads and confirms: the
// run is cancelled, the program ends, and nothing of the install changed.
TEST_F(EndToEnd, CancelDuringStepTwoLeavesTheInstallAsItWas)
{
    const QString ring = payload("sounds/ring.raw");
    m_server.stallNext(ring, 1000000);
    auto *once = new QObject(&m_server);
    QObject::connect(&m_server, &HttpTestServer::requestReceived, once, [this, once, ring](const QString &p) {
        if (p != ring)
            return;
        delete once;
        vntest::writeBytes(closeRequest(), "");
    });
    ASSERT_TRUE(runUpdate()) << uiLogText().toStdString();
    const QString log = uiLogText();
    EXPECT_TRUE(log.contains(QStringLiteral("\nclose "))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("box Question|"))) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(marker()));
    expectInstallUnchanged();
    expectSecondRunSucceeds();
}

// A signature that does not verify makes the program fetch and check the
// description again and again (up to 1000 times before it gives up, about
// a minute and a half here); it never goes further. The run is stopped once
// it has retried, and a run after the fault is gone succeeds.
TEST_F(EndToEnd, BadSignatureIsRetriedAndNothingIsInstalled)
{
    const QString sig = QStringLiteral("/2/vn3_client_linux_x86.ini.sig");
    m_server.corruptByte(sig, 5);
    ASSERT_TRUE(runUpdate([&] { return m_server.requestCount(sig) >= 3; }));
    EXPECT_FALSE(m_server.requests().contains("/2/files/lib/libvoice.so.4._patch_"));
    killSandboxProcesses();
    expectInstallUnchanged();
    expectSecondRunSucceeds();
}

// A signed description with names that hold a NUL: a replace target, a
// section and a recursive delete key. A system call takes each path as
// ending at the NUL ("sounds\0" as the folder "sounds"), where the search
// for a free name beside the target and the recursive deletion never ended.
// Step two skips those lines, installs the rest and ends.
TEST_F(EndToEnd, NamesWithNulInTheSignedDescriptionAreSkipped)
{
    const QString ini = channel() + QStringLiteral("/%1/").arg(kVersion) + ReleaseWriter::CLIENT_DESCRIPTION;
    QFile description(ini);
    ASSERT_TRUE(description.open(QIODevice::Append));
    description.write("\n[files]\nnul.gz=aa::1::bb::1::sounds\\0x\n"
                      "[files%U0000]\nreadme.txt=aa::1\n"
                      "[delete]\nsounds%U0000=2\n");
    description.close();
    ASSERT_TRUE(vnpatch::CompressLzmaFile(QFile::encodeName(ini).toStdString(),
                                          QFile::encodeName(ini + QStringLiteral("._lzma2_")).toStdString(), false));
    CryptTools::init();
    CryptSigning::signFile(VN_DEV_PRIVATE_KEY_FILE, QFile::encodeName(ini).toStdString());

    ASSERT_TRUE(runUpdate()) << uiLogText().toStdString();
    EXPECT_FALSE(sawCancelledBox()) << uiLogText().toStdString();
    expectNewTreeInstalled();
    EXPECT_TRUE(vntest::waitUntil([&] { return vntest::readBytes(marker()).endsWith('\n'); }, 10000));
    for (const QString &request : m_server.requests())
        EXPECT_FALSE(request.contains(QLatin1String("%00")) || request.contains(QChar(0))) << request.toStdString();
}

} // namespace

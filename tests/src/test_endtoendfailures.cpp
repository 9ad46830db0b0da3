// Runs that fail in step two (a corrupted payload, the server gone, a
// user's cancel, a signature that does not verify): each leaves the install
// as it was, and a run without the fault then completes the update.
#include "endtoend.h"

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

} // namespace

// Answers the banner lookup with arbitrary bytes as the banner server's
// datagram. The engine asks a server socket on 127.0.0.1 at start-up; each
// input then goes to the lookup's socket from that server's address and
// port, so that it counts as the reply. The engine fetches a banner it
// accepts through its network manager, whose proxy (from the sandbox's
// update.ini) is a closed port on 127.0.0.1: no request leaves the machine.
// Checks:
//   - the lookup reports the image URL and link of the datagram's first 1024
//     bytes as Latin-1 when they hold exactly one comma, and nothing
//     otherwise;
//   - the engine requests web addresses only, and hands the window the link
//     of the reply it fetched;
//   - no file in the watched working directory is opened.
#include "qtsandbox.h"

#include "banner.h"
#include "configuration.h"
#include "updateengine.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUdpSocket>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace fuzzsupport;

namespace {

struct Harness {
    QUdpSocket *server = nullptr;
    QHostAddress lookupAddress;
    quint16 lookupPort = 0;
    QUdpSocket *lookupSocket = nullptr;
    UpdateEngine *engine = nullptr;
    OpenWatch *watch = nullptr;

    // What one input caused.
    QList<QPair<QString, QString>> found;
    QList<QUrl> requested;
    QList<QString> delivered;
};

Harness *g_harness = nullptr;

const int kWaitMs = 10000;

// The answers the lookup should report for a datagram.
QList<QPair<QString, QString>> ExpectedAnswers(const uint8_t *data, size_t size)
{
    const QString text = QString::fromLatin1(reinterpret_cast<const char *>(data), int(std::min<size_t>(size, 1024)));
    const int comma = text.indexOf(QLatin1Char(','));
    if (comma < 0 || text.indexOf(QLatin1Char(','), comma + 1) >= 0)
        return {};
    return {qMakePair(text.left(comma), text.mid(comma + 1))};
}

void WaitFor(const std::function<bool()> &done, const char *what)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > kWaitMs)
            Fail(what);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    const std::string root = PrivateDirectory("fuzz_bannerreply");
    MakeDir(root + "/app");
    MakeDir(root + "/tmp");
    MakeDir(root + "/cwd");
    WriteFile(root + "/cwd/n", "a local file\n");
    WriteFile(root + "/cwd/n.png", "\x89PNG\r\n\x1a\n");
    // Every request goes to a proxy that refuses at once.
    WriteFile(root + "/app/update.ini", "[update]\nproxy=http://127.0.0.1:1\n");
    if (::chdir((root + "/cwd").c_str()) != 0)
        Fail("chdir", root);
    // No banner cache: the engine asks the server.
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    StartQt<QCoreApplication>((*argv)[0]);
    Configuration::overrideApplicationDir(QString::fromStdString(root + "/app"));

    Harness *h = g_harness = new Harness;
    h->watch = new OpenWatch(root + "/cwd");
    h->server = new QUdpSocket;
    if (!h->server->bind(QHostAddress(QHostAddress::LocalHost), 0))
        Fail("cannot bind the banner server");
    bannerServerHost = QStringLiteral("127.0.0.1");
    bannerServerPort = h->server->localPort();

    auto *config = new Configuration;
    h->engine = new UpdateEngine(config, nullptr);
    QObject::connect(h->engine->networkManager(), &QNetworkAccessManager::finished,
                     [h](QNetworkReply *reply) { h->requested << reply->url(); });
    QObject::connect(h->engine, &UpdateEngine::bannerFound,
                     [h](const QByteArray &, const QString &link) { h->delivered << link; });
    h->engine->getBanner();
    Banner *lookup = h->engine->findChild<Banner *>();
    if (!lookup)
        Fail("the engine made no banner lookup");
    QObject::connect(lookup, &Banner::bannerFound,
                     [h](const QString &image, const QString &link) { h->found << qMakePair(image, link); });
    h->lookupSocket = lookup->findChild<QUdpSocket *>();
    WaitFor([h] { return h->server->hasPendingDatagrams(); }, "no banner request arrived");
    QByteArray request(int(h->server->pendingDatagramSize()), '\0');
    h->server->readDatagram(request.data(), request.size(), &h->lookupAddress, &h->lookupPort);
    if (request != QByteArray("\x01\x01", 2))
        Fail("unexpected banner request");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    Harness *h = g_harness;
    h->found.clear();
    h->requested.clear();
    h->delivered.clear();
    h->watch->Drain();

    if (h->server->writeDatagram(reinterpret_cast<const char *>(data), qint64(size), h->lookupAddress, h->lookupPort)
        != qint64(size))
        Fail("cannot send the banner reply");
    // A datagram on the loopback is queued at once; the lookup has read it
    // when its socket holds none.
    WaitFor([h] { return !h->lookupSocket->hasPendingDatagrams(); }, "the banner reply was not read");
    QCoreApplication::processEvents();

    const QList<QPair<QString, QString>> expected = ExpectedAnswers(data, size);
    if (h->found != expected)
        Fail("the lookup reported other answers than the reply holds",
             std::to_string(h->found.size()) + " reported, " + std::to_string(expected.size()) + " expected");
    if (!expected.isEmpty()) {
        const QUrl url(expected.first().first, QUrl::TolerantMode);
        const bool web = url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
        if (web) {
            WaitFor([h] { return !h->delivered.isEmpty(); }, "the banner download did not end");
            if (h->delivered != QList<QString>{expected.first().second})
                Fail("the window was handed another link", Printable(h->delivered.first()));
        }
        // Anything fetched ends within the wait above; whatever was fetched
        // must have been a web address.
        for (const QUrl &fetched : qAsConst(h->requested)) {
            if (fetched.scheme() != QLatin1String("http") && fetched.scheme() != QLatin1String("https"))
                Fail("the engine fetched a banner that is no web address",
                     Printable(fetched.toString()));
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The manager keeps a connection per host for two minutes; with a new
    // host in nearly every input they would pile up and slow the run.
    h->engine->networkManager()->clearConnectionCache();
    const std::string opened = h->watch->Drain();
    if (!opened.empty())
        Fail("the banner lookup opened local files", opened);
    return 0;
}

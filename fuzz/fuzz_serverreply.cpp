// Answers the update server's version query with arbitrary bytes and shows
// the news text on the news line. A server thread on 127.0.0.1 answers the
// version request and the news request with the two datagrams of the input:
//
//   byte 0-1   length of the version reply (little-endian; cut to what is left)
//   byte 2     channel (0 stable, 1 beta, 2 alpha; taken modulo 3)
//   then       the version reply, then the news reply (the rest)
//
// The configuration runs the whole exchange, picks the channel's entry and
// converts its version; the news line then takes the news text. Checks:
//   - the version text and the news text are those of the first 511 and
//     4095 bytes of their replies, each ended at its first NUL;
//   - the news line opens no file: the working directory is a watched
//     directory holding files that a relative name in the news reaches;
//   - the news line stays within a few lines of text, and showing it is
//     bounded work: fuzz/fuzz_serverreply.options gives libFuzzer a
//     -timeout, past which an input counts as a fault.
#include "qtsandbox.h"

#include "configuration.h"
#include "newsbanner.h"

#include <QApplication>
#include <QImage>
#include <QMutex>
#include <QMutexLocker>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace fuzzsupport;

namespace {

QMutex g_repliesLock;
std::string g_versionReply;
std::string g_newsReply;
quint16 g_port = 0;
NewsBanner *g_news = nullptr;
OpenWatch *g_watch = nullptr;

// Answers "3" with the version reply and "*" with the news reply, forever.
void Serve(int fd)
{
    for (;;) {
        char request[16];
        sockaddr_in peer;
        socklen_t peerSize = sizeof peer;
        const ssize_t got = ::recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&peer), &peerSize);
        if (got != 2 || request[1] != '\0')
            continue;
        std::string reply;
        {
            QMutexLocker locker(&g_repliesLock);
            reply = request[0] == '3' ? g_versionReply : g_newsReply;
        }
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&peer), peerSize);
    }
}

quint16 StartServer()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        Fail("cannot start the update server");
    std::thread(Serve, fd).detach();
    return ntohs(address.sin_port);
}

// The text a reply carries: its first limit bytes, ended at the first NUL.
std::string ReplyText(const std::string &reply, size_t limit)
{
    const std::string read = reply.substr(0, limit);
    return read.substr(0, read.find('\0'));
}

// The version text of the channel's entry: entries are separated by ",",
// the text follows the entry's first "#".
QString ExpectedVersionText(const std::string &text, int channel)
{
    size_t start = 0;
    for (int i = 0; i < channel; ++i) {
        start = text.find(',', start);
        if (start == std::string::npos)
            return QString();
        ++start;
    }
    const std::string entry = text.substr(start, text.find(',', start) - start);
    const size_t hash = entry.find('#');
    return hash == std::string::npos ? QString() : QString::fromLatin1(entry.data() + hash + 1, int(entry.size() - hash - 1));
}

} // namespace

// Fontconfig keeps a little memory to the end of the process on purpose,
// which the news line's fonts reach.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    const std::string root = PrivateDirectory("fuzz_serverreply");
    WriteFile(root + "/n", "a local file\n");
    WriteFile(root + "/n.png", "\x89PNG\r\n\x1a\n");
    MakeDir(root + "/d");
    if (::chdir(root.c_str()) != 0)
        Fail("chdir", root);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    StartQt<QApplication>((*argv)[0]);
    g_port = StartServer();
    g_news = new NewsBanner;
    g_news->resize(600, 16);
    g_watch = new OpenWatch(root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 16384)
        return 0;
    const size_t versionSize = std::min<size_t>(size_t(data[0]) | size_t(data[1]) << 8, size - 3);
    const int channel = data[2] % 3;
    const char *bytes = reinterpret_cast<const char *>(data + 3);
    {
        QMutexLocker locker(&g_repliesLock);
        g_versionReply.assign(bytes, versionSize);
        g_newsReply.assign(bytes + versionSize, size - 3 - versionSize);
    }

    Configuration config;
    config.setUpdateServer(QStringLiteral("127.0.0.1"), g_port);
    config.setQueryTimeout(5000);
    config.setRetryPrompt([] { return false; });
    config.m_channel = channel;
    config.m_clientType = Configuration::platformProductName(false);
    const bool started = config.getDefaultParameters();

    const QString expectedNews = QString::fromUtf8(QByteArray::fromStdString(ReplyText(g_newsReply, 4095)));
    if (config.m_newsText != expectedNews)
        Fail("the news text is not that of the reply's first 4095 bytes", Printable(config.m_newsText));
    if (started) {
        const QString expectedVersion = ExpectedVersionText(ReplyText(g_versionReply, 511), channel);
        if (config.m_versionString != expectedVersion)
            Fail("the version text is not that of the channel's entry", Printable(config.m_versionString));
    }

    g_watch->Drain();
    g_news->setNews(config.m_newsText);
    if (g_news->maximumHeight() > g_news->maximumTextHeight())
        Fail("the news line is taller than a few lines of text", std::to_string(g_news->maximumHeight()));
    QImage image(g_news->size(), QImage::Format_ARGB32_Premultiplied);
    g_news->render(&image);
    const std::string opened = g_watch->Drain();
    if (!opened.empty())
        Fail("the news line opened local files", opened);
    return 0;
}

// Time and peak memory of an HTTP download through DownloadTaskSpecification
// beside `curl -o`, and of a SHA-512 check through CheckSigFunc beside
// `sha512sum`, for files of several sizes.
//
//   bench_download [--repeat N] [--sizes MB,MB,...] [--dir DIR]
//
// A small sendfile server on 127.0.0.1 in this process serves the files.
// Every measured operation runs in a fresh process of its own (this program
// again, or the reference tool), so its peak resident memory is its own; the
// two sides take turns, and the best time of each is reported.
#include "benchprocess.h"
#include "checksigfunc.h"
#include "configuration.h"
#include "downloadtaskspecification.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The curl URL and the prefix that serve() accepts are both built from this value. It is also
// passed to DownloadTaskSpecification as its version.
constexpr int kVersion = 1;

using vnbench::Measurement;
using vnbench::RunProcess;

// Serves the files of one directory, one connection at a time, with
// sendfile: "GET /<version>/<name>" answers with <dir>/<name>.
class FileServer
{
public:
    // Binds the loopback address with port 0, so the kernel picks a free port, which getsockname
    // reads back. Any failing step prints an error and ends the process. The server thread starts
    // last, after m_port is set.
    explicit FileServer(std::string dir)
        : m_dir(std::move(dir))
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(m_fd, 8) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            std::perror("server");
            std::exit(1);
        }
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { loop(); });
    }
    // m_stop is set before the join so the loop sees it within one 100 ms poll. A connection being
    // served still finishes first. The listening socket is closed only after the join, so the
    // thread never polls a closed descriptor.
    ~FileServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    int port() const { return m_port; }

private:
    // Connections are handled one after another on this single thread, so a second client waits in
    // the backlog of 8 while one file is sent.
    void loop()
    {
        while (!m_stop) {
            pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int c = accept(m_fd, nullptr, nullptr);
            if (c >= 0) {
                serve(c);
                close(c);
            }
        }
    }
    // Parses only the path after the prefix. "GET /1/data64 HTTP/1.1" gives the name "data64". A
    // wrong prefix, a missing space or a read that ends early closes the connection with no
    // answer.
    void serve(int c)
    {
        std::string request;
        char buffer[4096];
        // Reading stops at the blank line that ends the headers or once 64 KiB has arrived. After
        // that, parsing runs on whatever was read.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t n = read(c, buffer, sizeof buffer);
            if (n <= 0)
                return;
            request.append(buffer, size_t(n));
        }
        const std::string prefix = "GET /" + std::to_string(kVersion) + "/";
        const size_t end = request.find(' ', prefix.size());
        if (request.compare(0, prefix.size(), prefix) != 0 || end == std::string::npos)
            return;
        const std::string name = request.substr(prefix.size(), end - prefix.size());
        // Any name that contains '/' is given fd -1, so it is answered 404. Only files directly in
        // m_dir can be served.
        const int fd = name.find('/') == std::string::npos ? open((m_dir + "/" + name).c_str(), O_RDONLY) : -1;
        struct stat st = {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            const char *notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!write(c, notFound, std::strlen(notFound));
            if (fd >= 0)
                close(fd);
            return;
        }
        const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                                   "\r\nConnection: close\r\n\r\n";
        // The body is sent only if the whole header went out in one write.
        if (write(c, header.data(), header.size()) == ssize_t(header.size())) {
            off_t offset = 0;
            // sendfile advances offset itself. The loop ends when every byte is sent or when
            // sendfile returns 0 or an error, for example after the peer has gone.
            while (offset < st.st_size && sendfile(c, fd, &offset, size_t(st.st_size - offset)) > 0) {
            }
        }
        close(fd);
    }

    std::string m_dir;
    int m_fd = -1;
    int m_port = 0;
    // Atomic because the destructor's thread writes it while the server thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The measured operations of this program, each in its own process.
int RunDownload(int argc, char **argv, const std::string &baseUrl, const std::string &name, const std::string &out)
{
    // The child runs its own event loop. app.exec() returns 0 on finished and 1 on canceled, and
    // RunProcess turns that exit status into the measurement's ok.
    QCoreApplication app(argc, argv);
    QNetworkAccessManager manager;
    // The static base URL is set before the task is constructed, so the task uses this server.
    Configuration::s_channelBaseUrl = QString::fromStdString(baseUrl);
    DownloadTaskSpecification task(&manager, QString::fromStdString(name), kVersion, QString::fromStdString(out), -1,
                                   nullptr, 1.0);
    QObject::connect(&task, &TaskSpecification::finished, &app, [&] { app.exit(0); });
    QObject::connect(&task, &TaskSpecification::canceled, &app, [&] { app.exit(1); });
    // The engine's poll, which also drives the idle time-out.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        task.getDownloadProgress(done, total, speed, downloading);
    });
    poll.start(1000);
    // The signal connections and the timer are set up before execute(), so no finish, cancel or
    // poll is missed.
    task.execute();
    return app.exec();
}

// The exit status 0 or 1 mirrors check.run(). The parent reads it as the ok flag.
int RunCheck(const std::string &file, const std::string &digest)
{
    CheckSigFunc check(QString::fromStdString(file), QString::fromStdString(digest));
    return check.run() ? 0 : 1;
}

// Fills the file with pseudo-random 64-bit words from a shift-and-xor generator with a fixed seed,
// so a given size always gives the same bytes. Words are produced in blocks of 1 << 17 words,
// which is 1 MiB.
void WriteData(const std::string &path, uint64_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < size;) {
        for (uint64_t &v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        // The last block is cut to the bytes still missing. Sizes in MiB are whole blocks: 64 MB
        // means 64 full writes.
        const size_t n = size_t(std::min<uint64_t>(size - done, block.size() * sizeof(uint64_t)));
        std::fwrite(block.data(), 1, n, f);
        done += n;
    }
    std::fclose(f);
}

// Returns the first whitespace-separated token, at most 200 characters, or an empty string if the
// file cannot be opened or is empty. For sha512sum output this is the hex digest, without the file
// name.
std::string ReadFirstWord(const std::string &path)
{
    std::string out;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buffer[256] = {};
        if (std::fscanf(f, "%200s", buffer) == 1)
            out = buffer;
        std::fclose(f);
    }
    return out;
}

// Over the turns it keeps the lowest time and the highest peak memory. A single failed turn marks
// the whole row failed. The starting values {1e30, 0, true} therefore never win.
void Keep(Measurement *best, const Measurement &m)
{
    best->seconds = std::min(best->seconds, m.seconds);
    best->peakKb = std::max(best->peakKb, m.peakKb);
    best->ok = best->ok && m.ok;
}

void Report(const char *what, const Measurement &m, uint64_t bytes)
{
    std::printf("  %-34s %7.3f s %8.1f MB/s %7.1f MB peak%s\n", what, m.seconds, bytes / 1e6 / m.seconds,
                m.peakKb / 1024.0, m.ok ? "" : "  FAILED");
}

} // namespace

int main(int argc, char **argv)
{
    // These are the two exact child forms that the parent passes to RunProcess. They are checked
    // before option parsing, so child arguments never reach the usage error.
    if (argc == 6 && std::strcmp(argv[1], "--run") == 0 && std::strcmp(argv[2], "download") == 0)
        return RunDownload(argc, argv, argv[3], argv[4], argv[5]);
    if (argc == 5 && std::strcmp(argv[1], "--run") == 0 && std::strcmp(argv[2], "check") == 0)
        return RunCheck(argv[3], argv[4]);

    int repeat = 3;
    std::vector<uint64_t> sizesMb = {64, 256};
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
            sizesMb.clear();
            // Parses "64,256,1024": strtoull moves p past each number, and a single comma is
            // skipped.
            for (char *p = argv[++i]; *p;) {
                sizesMb.push_back(std::strtoull(p, &p, 10));
                if (*p == ',')
                    ++p;
            }
        } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_download [--repeat N] [--sizes MB,MB,...] [--dir DIR]\n");
            return 2;
        }
    }
    std::string made;
    if (dir.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        // Uses TMPDIR, falling back to /tmp when it is unset or empty. mkdtemp replaces the XXXXXX
        // in the string itself, so a writable buffer is needed.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vnbench_download_XXXXXX";
        if (!mkdtemp(pattern.data()))
            return 1;
        // made holds only a directory this program created, so a --dir given by the user is never
        // removed at the end.
        dir = made = pattern;
    }
    const std::string self = "/proc/self/exe";
    char selfPath[4096] = {};
    // readlink does not add a terminator. The zeroed buffer and the size minus one leave one in
    // place. Children re-run this executable through the resulting path.
    if (readlink(self.c_str(), selfPath, sizeof selfPath - 1) <= 0)
        return 1;

    FileServer server(dir);
    const std::string baseUrl = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::printf("server %s, files in %s, best of %d, taken in turns\n", baseUrl.c_str(), dir.c_str(), repeat);

    bool allOk = true;
    for (uint64_t mb : sizesMb) {
        const uint64_t bytes = mb * 1024 * 1024;
        const std::string name = "data" + std::to_string(mb);
        const std::string source = dir + "/" + name;
        WriteData(source, bytes);
        const std::string url = baseUrl + std::to_string(kVersion) + "/" + name;
        // Both downloads write the same path. It is unlinked after each one, so every download
        // starts without the file.
        const std::string out = dir + "/out";
        const std::string digestFile = dir + "/digest";

        Measurement curl = {1e30, 0, true}, ours = {1e30, 0, true}, sha = {1e30, 0, true}, check = {1e30, 0, true};
        std::string digest;
        for (int r = 0; r < repeat; ++r) {
            // -f makes curl exit nonzero on an HTTP error, which RunProcess reports as not ok. The
            // curl and DownloadTaskSpecification runs take turns within each repeat.
            Keep(&curl, RunProcess({"curl", "-s", "-f", "-o", out, url}, "/dev/null"));
            unlink(out.c_str());
            Keep(&ours, RunProcess({selfPath, "--run", "download", baseUrl, name, out}, "/dev/null"));
            struct stat st = {};
            // A zero exit is not enough: the output must also exist with exactly the expected size
            // in this turn.
            ours.ok = ours.ok && stat(out.c_str(), &st) == 0 && uint64_t(st.st_size) == bytes;
            unlink(out.c_str());
            Keep(&sha, RunProcess({"sha512sum", source}, digestFile));
            // The digest comes from this turn's sha512sum output. CheckSigFunc is therefore
            // checked against the reference tool's result for the same file.
            digest = ReadFirstWord(digestFile);
            Keep(&check, RunProcess({selfPath, "--run", "check", source, digest}, "/dev/null"));
        }
        std::printf("%llu MB file\n", static_cast<unsigned long long>(mb));
        Report("download: curl -o", curl, bytes);
        Report("download: DownloadTaskSpecification", ours, bytes);
        // Ratio of the best times. Above 1 means DownloadTaskSpecification was slower than curl.
        std::printf("  %-34s %7.2f\n", "time ratio (ours / curl)", ours.seconds / curl.seconds);
        Report("SHA-512: sha512sum", sha, bytes);
        Report("SHA-512: CheckSigFunc", check, bytes);
        std::printf("  %-34s %7.2f\n", "time ratio (ours / sha512sum)", check.seconds / sha.seconds);
        allOk = allOk && curl.ok && ours.ok && sha.ok && check.ok;
        unlink(source.c_str());
        unlink(digestFile.c_str());
    }
    // rmdir succeeds only on an empty directory. The unlinks above have removed every file written
    // in it.
    if (!made.empty())
        rmdir(made.c_str());
    return allOk ? 0 : 1;
}

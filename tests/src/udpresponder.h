#pragma once

// A scripted UDP server on 127.0.0.1 for tests of the version query. It runs
// on its own thread (the query blocks the test's thread), answers each
// request with the next step of its script and records what it received.

#include <QByteArray>
#include <QList>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vntest {

class UdpResponder
{
public:
    struct Datagram
    {
        QByteArray bytes;
        // Sent from another port of 127.0.0.1 instead of the server's.
        bool fromOtherPort = false;
    };
    // What to send back for one request; empty: stay silent.
    using Step = std::vector<Datagram>;

    UdpResponder()
    {
        m_server = openSocket();
        m_other = openSocket();
        m_thread = std::thread([this] { serve(); });
    }

    ~UdpResponder()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_server);
        ::close(m_other);
    }

    UdpResponder(const UdpResponder &) = delete;
    UdpResponder &operator=(const UdpResponder &) = delete;

    quint16 port() const { return portOf(m_server); }

    // Steps are used one per request, in order; requests beyond the script
    // get no answer.
    void addStep(Step step)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_script.push_back(std::move(step));
    }
    void addReply(const QByteArray &bytes) { addStep(Step{Datagram{bytes, false}}); }
    void addSilence() { addStep(Step{}); }

    QList<QByteArray> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    int versionRequests() const { return requests().count(QByteArray("3", 2)); }

private:
    static int openSocket()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0; // the system picks a free port
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        return fd;
    }

    static quint16 portOf(int fd)
    {
        sockaddr_in address;
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        return ntohs(address.sin_port);
    }

    void serve()
    {
        while (!m_stop) {
            pollfd waitFor{m_server, POLLIN, 0};
            if (::poll(&waitFor, 1, 20) <= 0)
                continue;
            char buffer[65536];
            sockaddr_in client;
            socklen_t length = sizeof client;
            const ssize_t got = ::recvfrom(m_server, buffer, sizeof buffer, MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr *>(&client), &length);
            if (got < 0)
                continue;
            Step step;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.append(QByteArray(buffer, int(got)));
                if (!m_script.empty()) {
                    step = std::move(m_script.front());
                    m_script.pop_front();
                }
            }
            for (const Datagram &datagram : step)
                ::sendto(datagram.fromOtherPort ? m_other : m_server, datagram.bytes.constData(),
                         size_t(datagram.bytes.size()), 0, reinterpret_cast<sockaddr *>(&client), length);
        }
    }

    int m_server = -1;
    int m_other = -1;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::deque<Step> m_script;
    QList<QByteArray> m_requests;
    std::thread m_thread;
};

} // namespace vntest

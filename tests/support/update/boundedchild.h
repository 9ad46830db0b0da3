#pragma once

// Runs work in a forked child and waits at most boundMs for its result: a
// call that nothing stops once it has begun (a text layout, say) then costs
// the caller no more than the bound, and a row fails instead of a whole
// test or benchmark hanging. The child is killed when the time is up.

#include <QElapsedTimer>

#include <cerrno>
#include <optional>
#include <type_traits>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vntest {

// work() runs in the child and returns a Result, which crosses a pipe as
// bytes. Nothing when the child gave no result within boundMs.
template <typename Result, typename Work>
std::optional<Result> runInChild(int boundMs, Work work)
{
    static_assert(std::is_trivially_copyable<Result>::value, "the result crosses a pipe as bytes");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    QElapsedTimer clock;
    clock.start();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const Result result = work();
        const bool written = ::write(fds[1], &result, sizeof result) == ssize_t(sizeof result);
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::optional<Result> received;
    for (qint64 left = boundMs; child > 0 && left > 0; left = boundMs - clock.elapsed()) {
        pollfd wait{fds[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        Result result;
        if (ready == 1 && ::read(fds[0], &result, sizeof result) == ssize_t(sizeof result))
            received = result;
        break;
    }
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(fds[0]);
    return received;
}

} // namespace vntest

#include "channel/TcpConnect.h"

#include <cerrno>
#include <chrono>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "channel/Syscall.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 5000ms;
// Unacknowledged data older than this fails the connection, which is then made again.
constexpr unsigned kUserTimeoutMs = 30000;

// A numeric address needs no lookup. A name is looked up with the system's resolver, which
// cannot be interrupted: a stop that comes during a lookup waits for it, at most the
// resolver's own time-out. (getaddrinfo_a would not wait, but its helper threads, which
// glibc starts behind the thread tools' backs, break ThreadSanitizer builds.)
bool Resolve(const std::string& host, std::uint16_t port, struct addrinfo*& addresses, std::string& failure)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it drops loopback addresses on a machine without other addresses.
    hints.ai_flags = AI_NUMERICSERV;
    const int result = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
    if (result == 0)
        return true;
    failure = "cannot resolve " + host + ": " +
              (result == EAI_SYSTEM ? ErrorText(errno) : std::string(::gai_strerror(result)));
    addresses = nullptr;
    return false;
}

bool WaitConnected(int fd, int wakeFd, const std::atomic<bool>& stopping, std::string& failure)
{
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    for (;;)
    {
        struct pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, PollTimeout(deadline - std::chrono::steady_clock::now()));
        if (stopping.load())
        {
            failure = "stopped";
            return false;
        }
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
        {
            failure = ready == 0 ? "no answer within 5 s" : ErrorText(errno);
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0)
            failure = ErrorText(error);
        return error == 0;
    }
}

}  // namespace

int ConnectTcp(const std::string& host, std::uint16_t port, int wakeFd, const std::atomic<bool>& stopping,
               std::string& failure)
{
    struct addrinfo* addresses = nullptr;
    int connected = -1;
    if (!Resolve(host, port, addresses, failure))
        return -1;
    for (const struct addrinfo* address = addresses; address != nullptr && !stopping.load(); address = address->ai_next)
    {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                address->ai_protocol);
        if (fd < 0)
        {
            failure = ErrorText(errno);
            continue;
        }
        failure.clear();
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS)
            failure = ErrorText(errno);
        else if (WaitConnected(fd, wakeFd, stopping, failure))
        {
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
            ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
            connected = fd;
            break;
        }
        ::close(fd);
    }
    ::freeaddrinfo(addresses);
    return connected;
}

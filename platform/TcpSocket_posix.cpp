/*
 * Makes and drives a TCP connection on Linux with non-blocking sockets, where poll is the one
 * place that waits. Connect resolves the host, tries the addresses in order and stores a
 * descriptor only once it is connected; sending, receiving and waiting then work on that
 * descriptor until Close puts it back to -1. The wake signal pairs an atomic flag with an eventfd,
 * so that one poll can watch the socket and the signal together.
 */
#include "platform/TcpSocket.h"

// The channel library exports its own "write", so this file never calls write(2): sockets get
// send(2), the wake-up an eventfd.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 5000ms;
// Unacknowledged data older than this fails the connection, which is then made again.
constexpr unsigned kUserTimeoutMs = 30000;

std::string ErrorText(int error)
{
    return std::generic_category().message(error);
}

// Rounds up, so that 0.4 ms left polls for 1 ms rather than ending before the deadline. A deadline
// already passed gives 0, because poll takes a negative time-out as waiting without end.
int PollTimeout(std::chrono::steady_clock::duration duration)
{
    const auto count = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::clamp<decltype(count)>(count, 0, INT_MAX));
}

int Fd(std::intptr_t handle)
{
    return static_cast<int>(handle);
}

// A numeric address needs no lookup. A name is looked up with the system's resolver, which
// cannot be interrupted: a stop that comes during a lookup waits for it, at most the
// resolver's own time-out. (getaddrinfo_a would not wait, but its helper threads, which
// glibc starts behind the thread tools' backs, break ThreadSanitizer builds.)
bool Resolve(const std::string& host, std::uint16_t port, struct addrinfo*& addresses, std::string& failure)
{
    struct addrinfo hints = {};
    // Both IPv4 and IPv6 addresses are wanted; naming the socket type keeps an address from being
    // listed again for other types.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it drops loopback addresses on a machine without other addresses.
    hints.ai_flags = AI_NUMERICSERV;
    const int result = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
    if (result == 0)
        return true;
    // EAI_SYSTEM only says that the reason is in errno; the other codes have their own texts.
    failure = "cannot resolve " + host + ": " +
              (result == EAI_SYSTEM ? ErrorText(errno) : std::string(::gai_strerror(result)));
    addresses = nullptr;
    return false;
}

// Waits for a connect in progress to end one way or the other. The deadline is fixed once, so an
// interrupted poll goes on with what is left: after a signal at 2 s the next poll gets about 3000
// ms. The wake flag is looked at before the result, so a stop wins even over a connection just
// made.
bool WaitConnected(int fd, const CWakeSignal& wake, std::string& failure)
{
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    for (;;)
    {
        struct pollfd fds[2] = {{fd, POLLOUT, 0}, {Fd(wake.NativeHandle()), POLLIN, 0}};
        const int ready = ::poll(fds, 2, PollTimeout(deadline - std::chrono::steady_clock::now()));
        if (wake.IsSet())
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
        // A failed connect makes the socket ready too; SO_ERROR is what tells it from one that
        // succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0)
            failure = ErrorText(error);
        return error == 0;
    }
}

unsigned ReadyOf(short revents)
{
    unsigned ready = 0;
    if ((revents & POLLIN) != 0)
        ready |= CTcpSocket::kReadable;
    if ((revents & POLLOUT) != 0)
        ready |= CTcpSocket::kWritable;
    // poll reports these three whether or not they were asked for, so kEnded can come back from a
    // wait for anything.
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        ready |= CTcpSocket::kEnded;
    return ready;
}

}  // namespace

CWakeSignal::~CWakeSignal()
{
    if (m_nHandle != -1)
        ::close(Fd(m_nHandle));
}

bool CWakeSignal::Open(std::string& failure)
{
    if (m_nHandle != -1)
        return true;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
    {
        failure = ErrorText(errno);
        return false;
    }
    m_nHandle = fd;
    return true;
}

void CWakeSignal::Set()
{
    // The flag goes first, so that a waiter woken by the descriptor finds IsSet true. Nothing here
    // reads the eventfd back: it stays readable and ends later waits at once.
    m_bSet.store(true);
    if (m_nHandle != -1)
        ::eventfd_write(Fd(m_nHandle), 1);
}

void CWakeSignal::Wait(int milliseconds) const
{
    // poll skips a negative descriptor, so with a signal that was never opened this just lets the
    // time pass.
    struct pollfd wake = {Fd(m_nHandle), POLLIN, 0};
    ::poll(&wake, 1, milliseconds);
}

bool CTcpSocket::Connect(const std::string& host, std::uint16_t port, const CWakeSignal& wake, std::string& failure)
{
    // An earlier connection is dropped first; the result below relies on the handle being -1 until
    // an address succeeds.
    Close(false);
    struct addrinfo* addresses = nullptr;
    if (!Resolve(host, port, addresses, failure))
        return false;
    for (const struct addrinfo* address = addresses; address != nullptr && !wake.IsSet(); address = address->ai_next)
    {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                address->ai_protocol);
        if (fd < 0)
        {
            failure = ErrorText(errno);
            continue;
        }
        // Drops the reason left by the address before, so that a success does not return with an
        // old failure; after the last address its own reason remains.
        failure.clear();
        // EINPROGRESS is the usual answer of a non-blocking connect. One that succeeds at once
        // takes the same path, where poll finds it writable immediately.
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS)
            failure = ErrorText(errno);
        else if (WaitConnected(fd, wake, failure))
        {
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
            ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
            m_nHandle = fd;
            break;
        }
        ::close(fd);
    }
    ::freeaddrinfo(addresses);
    return m_nHandle != -1;
}

std::ptrdiff_t CTcpSocket::Send(const char* data, std::size_t size, std::string& failure)
{
    for (;;)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
        // could end the process. The count may be less than `size`; the rest is the caller's to
        // send again.
        const ssize_t sent = ::send(Fd(m_nHandle), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        failure = ErrorText(errno);
        return -1;
    }
}

CTcpSocket::Received CTcpSocket::Discard(std::string& failure)
{
    char scratch[4096];
    std::size_t got = 0;
    return Receive(scratch, sizeof scratch, got, failure);
}

CTcpSocket::Received CTcpSocket::Receive(char* buffer, std::size_t size, std::size_t& count, std::string& failure)
{
    count = 0;
    // `size` has to be above 0: a receive of no bytes also returns 0, which is taken below for the
    // peer's end of stream.
    const ssize_t got = ::recv(Fd(m_nHandle), buffer, size, MSG_DONTWAIT);
    if (got > 0)
    {
        count = static_cast<std::size_t>(got);
        return Received::Data;
    }
    if (got == 0)
        return Received::Closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return Received::Nothing;
    failure = ErrorText(errno);
    return Received::Failed;
}

unsigned CTcpSocket::Wait(unsigned events, int milliseconds, const CWakeSignal* wake)
{
    short wanted = 0;
    if ((events & kReadable) != 0)
        wanted |= POLLIN;
    if ((events & kWritable) != 0)
        wanted |= POLLOUT;
    struct pollfd fds[2] = {{Fd(m_nHandle), wanted, 0}, {wake != nullptr ? Fd(wake->NativeHandle()) : -1, POLLIN, 0}};
    // Only the socket's events are returned, so a wake, a time-out and an interrupted poll all
    // give 0; a caller tells a stop by asking the signal.
    return ::poll(fds, wake != nullptr ? 2 : 1, milliseconds) > 0 ? ReadyOf(fds[0].revents) : 0;
}

bool CTcpSocket::PeerEnded()
{
    // Asking for POLLRDHUP and not POLLIN keeps plain unread data from counting as an end, while
    // an end behind such data is still seen.
    struct pollfd ended = {Fd(m_nHandle), POLLRDHUP, 0};
    return m_nHandle == -1 || (::poll(&ended, 1, 0) > 0 && ended.revents != 0);
}

bool CTcpSocket::Unacknowledged(std::uint64_t& queued)
{
    int count = -1;
    if (m_nHandle == -1 || ::ioctl(Fd(m_nHandle), SIOCOUTQ, &count) != 0 || count < 0)
        return false;
    queued = static_cast<std::uint64_t>(count);
    return true;
}

bool CTcpSocket::ShutdownSend()
{
    return ::shutdown(Fd(m_nHandle), SHUT_WR) == 0;
}

void CTcpSocket::Close(bool reset)
{
    if (m_nHandle == -1)
        return;
    if (reset)
    {
        // Lingering switched on with a time of 0 makes close discard the send queue and send a
        // reset.
        const struct linger abort = {1, 0};
        ::setsockopt(Fd(m_nHandle), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(Fd(m_nHandle));
    m_nHandle = -1;
}

bool CTcpSocket::CountsUnacknowledged()
{
    return true;
}

bool LocalHostName(std::string& name)
{
    // The last byte is never offered to gethostname and stays 0, so the text is terminated even
    // when the name fills the other 255.
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return false;
    name = buffer;
    return true;
}

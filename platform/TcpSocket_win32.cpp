/*
 * Makes and drives a TCP connection over Winsock, with select as the one wait on sockets. Connect
 * starts Winsock, resolves the host and tries the addresses in order, storing a socket only once
 * it is connected; the other calls work on it until Close puts the handle back to -1. Socket waits
 * notice a stop through the wake signal's flag, while CWakeSignal::Wait sleeps on its event. Sends
 * and receives return at once because Connect switched the socket to non-blocking mode.
 */
#include "platform/TcpSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/ChannelText_win32.h"

// Winsock has no wake-up descriptor to wait on beside a socket, so socket waits go in short
// slices that look at the wake signal in between; a stop is seen within one slice.

using namespace std::chrono_literals;

#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

namespace {

constexpr auto kConnectTimeout = 5000ms;
constexpr DWORD kMaxRetransmitSeconds = 30;
// Bounds how late a stop is noticed; a shorter slice would react sooner but wake the thread more
// often during long waits.
constexpr int kSliceMilliseconds = 20;

// Winsock is started once for the process and never stopped: other threads of the channel may
// still hold sockets when this library is unloaded.
bool StartWinsock()
{
    // A local static is initialised once even when threads arrive together, and the outcome is
    // kept: a failed start is not tried again.
    static const bool started = [] {
        WSADATA data = {};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SOCKET Socket(std::intptr_t handle)
{
    return static_cast<SOCKET>(handle);
}

std::string SocketErrorText()
{
    return ChannelErrorText(static_cast<DWORD>(::WSAGetLastError()));
}

// One select(2) on the socket: the Ready bits seen within `milliseconds`.
unsigned SelectOnce(SOCKET socket, unsigned events, int milliseconds)
{
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if ((events & CTcpSocket::kReadable) != 0)
        FD_SET(socket, &readable);
    // Windows shows a failed connect in the exception set. Only a wait for room asks for it:
    // where the exception set is worked out from the socket's pending error (as under Wine),
    // asking would consume a reset that a later receive must still report.
    if ((events & CTcpSocket::kWritable) != 0)
    {
        FD_SET(socket, &writable);
        FD_SET(socket, &failed);
    }
    // Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. The first
    // argument of select is ignored by Winsock, hence the 0.
    timeval timeout = {milliseconds / 1000, (milliseconds % 1000) * 1000};
    if (::select(0, &readable, &writable, &failed, &timeout) <= 0)
        return 0;
    unsigned ready = 0;
    if (FD_ISSET(socket, &readable))
        ready |= CTcpSocket::kReadable;
    if (FD_ISSET(socket, &writable))
        ready |= CTcpSocket::kWritable;
    if (FD_ISSET(socket, &failed))
        ready |= CTcpSocket::kEnded;
    return ready;
}

// Repeats SelectOnce until something is seen, the time is up or the signal is set, the last two
// both giving 0. A wait of 50 ms with nothing happening runs slices of about 20, 20 and 10 ms, and
// the third ends it because no more than one slice was left. A wait of 0 ms still looks once.
unsigned SelectSliced(SOCKET socket, unsigned events, int milliseconds, const CWakeSignal* wake)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;)
    {
        if (wake != nullptr && wake->IsSet())
            return 0;
        // Rounded up, so that a remainder below 1 ms is still waited for and not cut to 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        const int slice = static_cast<int>(std::clamp<decltype(left)>(left, 0, kSliceMilliseconds));
        const unsigned ready = SelectOnce(socket, events, slice);
        if (ready != 0 || left <= kSliceMilliseconds)
            return ready;
    }
}

bool WaitConnected(SOCKET socket, const CWakeSignal& wake, std::string& failure)
{
    // A wait for room also watches the exception set, so a refused connect ends it early instead
    // of using up the full time.
    const unsigned ready = SelectSliced(socket, CTcpSocket::kWritable,
                                        static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()), &wake);
    // SelectSliced returns 0 for a stop as well as for a time-out, so the signal is asked first to
    // give the right reason.
    if (wake.IsSet())
    {
        failure = "stopped";
        return false;
    }
    if (ready == 0)
    {
        failure = "no answer within 5 s";
        return false;
    }
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        error = ::WSAGetLastError();
    if (error == 0 && (ready & CTcpSocket::kEnded) != 0)
        error = WSAECONNREFUSED;
    if (error != 0)
        failure = ChannelErrorText(static_cast<DWORD>(error));
    return error == 0;
}

}  // namespace

CWakeSignal::~CWakeSignal()
{
    if (m_nHandle != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(m_nHandle));
}

bool CWakeSignal::Open(std::string& failure)
{
    if (m_nHandle != -1)
        return true;
    // A manual-reset event, unset at first: once set it stays set, so it releases every waiter and
    // not just one.
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
    {
        failure = ChannelErrorText(::GetLastError());
        return false;
    }
    m_nHandle = reinterpret_cast<std::intptr_t>(event);
    return true;
}

void CWakeSignal::Set()
{
    // The flag goes before the event, so that a thread released by the event finds IsSet true.
    // Socket waits look at the flag alone and work even if the event was never made.
    m_bSet.store(true);
    if (m_nHandle != -1)
        ::SetEvent(reinterpret_cast<HANDLE>(m_nHandle));
}

void CWakeSignal::Wait(int milliseconds) const
{
    // A negative time would turn into a huge unsigned one, -1 even into INFINITE, so it is raised
    // to 0.
    if (m_nHandle != -1)
        ::WaitForSingleObject(reinterpret_cast<HANDLE>(m_nHandle), static_cast<DWORD>(std::max(milliseconds, 0)));
}

bool CTcpSocket::Connect(const std::string& host, std::uint16_t port, const CWakeSignal& wake, std::string& failure)
{
    // Also leaves the handle at -1, which the return value at the end relies on when no address
    // succeeds.
    Close(false);
    if (!StartWinsock())
    {
        failure = "cannot start Winsock: " + SocketErrorText();
        return false;
    }
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    const int result = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
    if (result != 0)
    {
        // On Windows getaddrinfo returns Winsock error codes, so its result goes straight to the
        // system's error text.
        failure = "cannot resolve " + host + ": " + ChannelErrorText(static_cast<DWORD>(result));
        return false;
    }
    for (const addrinfo* address = addresses; address != nullptr && !wake.IsSet(); address = address->ai_next)
    {
        // Not inherited by programs the host starts.
        const SOCKET socket = ::WSASocketW(address->ai_family, address->ai_socktype, address->ai_protocol, nullptr, 0,
                                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (socket == INVALID_SOCKET)
        {
            failure = SocketErrorText();
            continue;
        }
        // Clears what the previous address left, so that a later success returns without an old
        // reason.
        failure.clear();
        u_long nonBlocking = 1;
        // Has to come before connect, which would otherwise block for the system's own time-out,
        // out of reach of the wake signal. Send and Receive depend on this mode too, since they
        // pass no flag against waiting.
        if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0)
            failure = SocketErrorText();
        else if (::connect(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0 &&
                 ::WSAGetLastError() != WSAEWOULDBLOCK)
            failure = SocketErrorText();
        else if (WaitConnected(socket, wake, failure))
        {
            const BOOL on = TRUE;
            ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
            ::setsockopt(socket, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&kMaxRetransmitSeconds),
                         sizeof kMaxRetransmitSeconds);
            // From here Close owns the socket; one that did not connect is closed in the loop
            // instead.
            m_nHandle = static_cast<std::intptr_t>(socket);
            break;
        }
        ::closesocket(socket);
    }
    ::freeaddrinfo(addresses);
    return m_nHandle != -1;
}

std::ptrdiff_t CTcpSocket::Send(const char* data, std::size_t size, std::string& failure)
{
    // Winsock takes the length as an int. A larger buffer is cut to 1073741824 bytes, so that the
    // conversion cannot go negative, and the returned count tells the caller where to go on.
    const int count = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    const int sent = ::send(Socket(m_nHandle), data, count, 0);
    if (sent >= 0)
        return sent;
    if (::WSAGetLastError() == WSAEWOULDBLOCK)
        return 0;
    failure = SocketErrorText();
    return -1;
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
    // Cut to 1048576 bytes to fit an int; what does not fit stays queued for the next call. `size`
    // has to be above 0, as a count of 0 is read as the peer's end of stream.
    const int wanted = static_cast<int>(std::min<std::size_t>(size, 1u << 20));
    const int got = ::recv(Socket(m_nHandle), buffer, wanted, 0);
    if (got > 0)
    {
        count = static_cast<std::size_t>(got);
        return Received::Data;
    }
    if (got == 0)
        return Received::Closed;
    if (::WSAGetLastError() == WSAEWOULDBLOCK)
        return Received::Nothing;
    failure = SocketErrorText();
    return Received::Failed;
}

unsigned CTcpSocket::Wait(unsigned events, int milliseconds, const CWakeSignal* wake)
{
    return SelectSliced(Socket(m_nHandle), events, milliseconds, wake);
}

bool CTcpSocket::PeerEnded()
{
    if (m_nHandle == -1)
        return true;
    const unsigned ready = SelectOnce(Socket(m_nHandle), kReadable, 0);
    if ((ready & kEnded) != 0)
        return true;
    if ((ready & kReadable) == 0)
        return false;
    char byte;
    // An end of stream and a reset make a socket readable just as data does, so a peek tells them
    // apart: 0 is the end, an error other than WSAEWOULDBLOCK a failure, and 1 is data, which
    // stays in the queue for Receive.
    const int got = ::recv(Socket(m_nHandle), &byte, 1, MSG_PEEK);
    return got == 0 || (got < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

bool CTcpSocket::Unacknowledged(std::uint64_t&)
{
    // Leaves the argument untouched, in step with CountsUnacknowledged, which tells callers
    // beforehand that no count is to be had.
    return false;
}

bool CTcpSocket::ShutdownSend()
{
    // Receiving goes on after this, so what the peer still sends can be read until it ends its own
    // side.
    return ::shutdown(Socket(m_nHandle), SD_SEND) == 0;
}

void CTcpSocket::Close(bool reset)
{
    if (m_nHandle == -1)
        return;
    if (reset)
    {
        // Lingering switched on with a time of 0 makes closesocket drop unsent data and reset the
        // connection.
        const linger abort = {1, 0};
        ::setsockopt(Socket(m_nHandle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    }
    ::closesocket(Socket(m_nHandle));
    // Makes a second Close do nothing, as when the destructor follows an explicit one; the system
    // may already have given the old handle to another socket.
    m_nHandle = -1;
}

bool CTcpSocket::CountsUnacknowledged()
{
    return false;
}

bool LocalHostName(std::string& name)
{
    char buffer[256] = {};
    // gethostname belongs to Winsock and fails before it is started, and this may be called before
    // any Connect. The last byte of the buffer is held back as the terminator.
    if (!StartWinsock() || ::gethostname(buffer, sizeof buffer - 1) != 0)
        return false;
    name = buffer;
    return true;
}

/*
 * Does the loopback serving on Winsock: a thread selects on the listening socket and runs the
 * callback for one connection before it takes the next. Sockets travel as pointer-sized integers
 * and are cast back to SOCKET for the system calls. Winsock is started in the constructor and
 * released in the destructor, after the thread has ended and the listener is closed.
 */
#include "tests/channel/ChannelTestSystem.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <utility>

namespace tavrixtest {

// The C library's copy of the environment, which getenv reads.
void SetTestVariable(const std::string& name, const std::string& value)
{
    ::_putenv_s(name.c_str(), value.c_str());
}

// With _putenv_s an empty value removes the variable, so getenv gives null afterwards.
void UnsetTestVariable(const std::string& name)
{
    ::_putenv_s(name.c_str(), "");
}

bool RefusesToCutMappedFiles()
{
    return true;
}

bool CLoopbackServer::Readable(Socket socket)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(socket), &readable);
    timeval timeout = {0, 100000};
    // Winsock ignores the first argument; the timeout above is 100000 microseconds, 0.1 s.
    return ::select(0, &readable, nullptr, nullptr, &timeout) > 0;
}

CLoopbackServer::CLoopbackServer(std::function<void(Socket)> serve) : m_serve(std::move(serve))
{
    WSADATA data = {};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET listening = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listening == INVALID_SOCKET || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 4) != 0 || ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (listening != INVALID_SOCKET)
            ::closesocket(listening);
        return;
    }
    // Both members are set before the thread starts, since Accept reads m_listen at once.
    m_listen = static_cast<Socket>(listening);
    m_nPort = ntohs(address.sin_port);
    m_thread = std::thread([this] { Accept(); });
}

CLoopbackServer::~CLoopbackServer()
{
    m_bStopping = true;
    if (m_thread.joinable())
        m_thread.join();
    // INVALID_SOCKET has all bits set, which is -1 as a Socket, the value m_listen keeps when the
    // constructor returned early.
    if (m_listen != -1)
        ::closesocket(static_cast<SOCKET>(m_listen));
    ::WSACleanup();
}

void CLoopbackServer::Accept()
{
    while (!m_bStopping)
    {
        if (!Readable(m_listen))
            continue;
        const SOCKET connection = ::accept(static_cast<SOCKET>(m_listen), nullptr, nullptr);
        if (connection != INVALID_SOCKET)
            m_serve(static_cast<Socket>(connection));
    }
}

bool CLoopbackServer::ReceiveSome(Socket socket, std::string& stream)
{
    // True with nothing appended means only that no data came in time; the caller loops and can
    // look at Stopping() in between.
    if (!Readable(socket))
        return true;
    char buffer[65536];
    const int got = ::recv(static_cast<SOCKET>(socket), buffer, sizeof buffer, 0);
    if (got <= 0)
        return false;
    stream.append(buffer, static_cast<std::size_t>(got));
    return true;
}

void CLoopbackServer::Close(Socket socket)
{
    ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace tavrixtest

/*
 * Serves loopback connections for the tests with POSIX sockets, one at a time on the server's own
 * thread. The constructor binds and starts that thread, which hands accepted descriptors to the
 * callback; the callback reads through ReceiveSome and ends with Close. Waits are cut into tenths
 * of a second so that the destructor's stop flag is soon noticed.
 */
#include "tests/channel/ChannelTestSystem.h"

#include <cstdlib>
#include <utility>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrixtest {

void SetTestVariable(const std::string& name, const std::string& value)
{
    ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetTestVariable(const std::string& name)
{
    ::unsetenv(name.c_str());
}

bool RefusesToCutMappedFiles()
{
    return false;
}

bool CLoopbackServer::Readable(Socket socket)
{
    struct pollfd entry = {static_cast<int>(socket), POLLIN, 0};
    // A hang-up or error also makes poll return above 0, though only POLLIN was asked for, so
    // ReceiveSome goes on to recv and learns of the end.
    return ::poll(&entry, 1, 100) > 0;
}

CLoopbackServer::CLoopbackServer(std::function<void(Socket)> serve) : m_serve(std::move(serve))
{
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0, left by the zeroed address, lets the system pick a free port; getsockname then reads
    // it back.
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 4) != 0 || ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (listening >= 0)
            ::close(listening);
        return;
    }
    m_listen = listening;
    m_nPort = ntohs(address.sin_port);
    m_thread = std::thread([this] { Accept(); });
}

CLoopbackServer::~CLoopbackServer()
{
    m_bStopping = true;
    // The join comes before the close: the thread still polls m_listen, and a closed descriptor
    // number can be reused for something else.
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        ::close(static_cast<int>(m_listen));
}

void CLoopbackServer::Accept()
{
    while (!m_bStopping)
    {
        if (!Readable(m_listen))
            continue;
        const int connection = ::accept4(static_cast<int>(m_listen), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0)
            m_serve(connection);
    }
}

bool CLoopbackServer::ReceiveSome(Socket socket, std::string& stream)
{
    if (!Readable(socket))
        return true;
    char buffer[65536];
    const ssize_t got = ::recv(static_cast<int>(socket), buffer, sizeof buffer, 0);
    if (got <= 0)
        return false;
    stream.append(buffer, static_cast<std::size_t>(got));
    return true;
}

void CLoopbackServer::Close(Socket socket)
{
    ::close(static_cast<int>(socket));
}

}  // namespace tavrixtest

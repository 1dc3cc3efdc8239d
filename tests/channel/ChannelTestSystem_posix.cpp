#include "tests/channel/ChannelTestSystem.h"

#include <cstdlib>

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

namespace {

// Whether `socket` has something to read within a tenth of a second.
bool Readable(int socket)
{
    struct pollfd entry = {socket, POLLIN, 0};
    return ::poll(&entry, 1, 100) > 0;
}

}  // namespace

CTestCollector::CTestCollector()
{
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 4) != 0 || ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (listening >= 0)
            ::close(listening);
        return;
    }
    m_listen = listening;
    m_nPort = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

CTestCollector::~CTestCollector()
{
    m_bStopping = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        ::close(static_cast<int>(m_listen));
}

void CTestCollector::Serve()
{
    while (!m_bStopping)
    {
        if (!Readable(static_cast<int>(m_listen)))
            continue;
        const int connection = ::accept4(static_cast<int>(m_listen), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        std::string stream;
        char buffer[65536];
        ssize_t got = 1;
        while (!m_bStopping && got > 0)
        {
            if (!Readable(connection))
                continue;
            got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got > 0)
            {
                stream.append(buffer, static_cast<std::size_t>(got));
                Keep(stream);
            }
        }
        ::close(connection);
    }
}

}  // namespace tavrixtest

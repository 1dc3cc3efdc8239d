#include "tests/channel/ChannelTestSystem.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

namespace tavrixtest {

// The C library's copy of the environment, which getenv reads.
void SetTestVariable(const std::string& name, const std::string& value)
{
    ::_putenv_s(name.c_str(), value.c_str());
}

void UnsetTestVariable(const std::string& name)
{
    ::_putenv_s(name.c_str(), "");
}

bool RefusesToCutMappedFiles()
{
    return true;
}

namespace {

// Whether `socket` has something to read within a tenth of a second.
bool Readable(SOCKET socket)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval timeout = {0, 100000};
    return ::select(0, &readable, nullptr, nullptr, &timeout) > 0;
}

}  // namespace

CTestCollector::CTestCollector()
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
    m_listen = static_cast<std::intptr_t>(listening);
    m_nPort = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

CTestCollector::~CTestCollector()
{
    m_bStopping = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen != -1)
        ::closesocket(static_cast<SOCKET>(m_listen));
    ::WSACleanup();
}

void CTestCollector::Serve()
{
    const SOCKET listening = static_cast<SOCKET>(m_listen);
    while (!m_bStopping)
    {
        if (!Readable(listening))
            continue;
        const SOCKET connection = ::accept(listening, nullptr, nullptr);
        if (connection == INVALID_SOCKET)
            continue;
        std::string stream;
        char buffer[65536];
        int got = 1;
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
        ::closesocket(connection);
    }
}

}  // namespace tavrixtest

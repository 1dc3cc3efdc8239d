#pragma once
// What the channel's tests need of the system beyond the test support, one small file per
// system.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/channel/SyslogTestFrames.h"

namespace tavrixtest {

// Sets or removes a variable of this process's environment (seen by the channel, which reads it
// when it opens a file, and by the child processes started later).
void SetTestVariable(const std::string& name, const std::string& value);
void UnsetTestVariable(const std::string& name);

// Whether the system refuses to cut a file short while another handle has it mapped (Windows),
// where Linux lets the cut take the mapped pages with it.
bool RefusesToCutMappedFiles();

// A TCP listener on a free loopback port and the thread that serves it: each connection it
// accepts goes to `serve`, which owns (and closes) it. Its waits should look at Stopping(), so
// that the destructor, which joins the thread, does not wait on a peer.
class CLoopbackServer
{
public:
    using Socket = std::intptr_t;

    explicit CLoopbackServer(std::function<void(Socket)> serve);
    ~CLoopbackServer();
    CLoopbackServer(const CLoopbackServer&) = delete;
    CLoopbackServer& operator=(const CLoopbackServer&) = delete;

    // False when no socket could be had; nothing is served then.
    bool Listening() const { return m_nPort != 0; }
    int Port() const { return m_nPort; }
    bool Stopping() const { return m_bStopping; }
    // Whether `socket` has something to read within a tenth of a second.
    static bool Readable(Socket socket);
    // Waits a tenth of a second for what `socket` brings and appends it to `stream`; false once
    // the peer has ended the connection or it failed.
    static bool ReceiveSome(Socket socket, std::string& stream);
    static void Close(Socket socket);

private:
    void Accept();

    std::function<void(Socket)> m_serve;
    Socket m_listen = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStopping{false};
    std::thread m_thread;
};

// A collector on a free loopback port: takes connections one after another and keeps the record
// of every octet-counted syslog frame as it arrives (what follows " harvex - - - ").
class CTestCollector
{
public:
    CTestCollector() = default;
    CTestCollector(const CTestCollector&) = delete;
    CTestCollector& operator=(const CTestCollector&) = delete;

    bool Listening() const { return m_server.Listening(); }
    int Port() const { return m_server.Port(); }
    std::vector<std::string> Records() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    void Serve(CLoopbackServer::Socket connection)
    {
        std::string stream;
        while (!m_server.Stopping() && CLoopbackServer::ReceiveSome(connection, stream))
            Keep(stream);
        CLoopbackServer::Close(connection);
    }
    void Keep(std::string& stream)
    {
        const std::vector<std::string> records = TakeSyslogRecords(stream);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.insert(m_records.end(), records.begin(), records.end());
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_records;
    CLoopbackServer m_server{[this](CLoopbackServer::Socket connection) { Serve(connection); }};
};

}  // namespace tavrixtest

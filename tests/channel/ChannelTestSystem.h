#pragma once
// What the channel's tests need of the system beyond the test support, one small file per
// system.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrixtest {

// Sets or removes a variable of this process's environment (seen by the channel, which reads it
// when it opens a file, and by the child processes started later).
void SetTestVariable(const std::string& name, const std::string& value);
void UnsetTestVariable(const std::string& name);

// Whether the system refuses to cut a file short while another handle has it mapped (Windows),
// where Linux lets the cut take the mapped pages with it.
bool RefusesToCutMappedFiles();

// A collector on a free loopback port: takes connections one after another and keeps the record
// of every octet-counted syslog frame as it arrives (what follows " harvex - - - ").
class CTestCollector
{
public:
    CTestCollector();
    ~CTestCollector();
    CTestCollector(const CTestCollector&) = delete;
    CTestCollector& operator=(const CTestCollector&) = delete;

    bool Listening() const { return m_nPort != 0; }
    int Port() const { return m_nPort; }
    std::vector<std::string> Records() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    void Serve();
    // Takes the whole frames at the start of `stream` off it.
    void Keep(std::string& stream)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (;;)
        {
            const std::size_t space = stream.find(' ');
            if (space == std::string::npos || space == 0 || space > 10)
                return;
            const std::size_t length = std::stoul(stream.substr(0, space));
            if (stream.size() < space + 1 + length)
                return;
            const std::string message = stream.substr(space + 1, length);
            const std::size_t fields = message.find(" harvex - - - ");
            m_records.push_back(fields == std::string::npos ? message : message.substr(fields + 14));
            stream.erase(0, space + 1 + length);
        }
    }

    std::intptr_t m_listen = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStopping{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_records;
};

}  // namespace tavrixtest

#pragma once
// The real channel library as the forwarding tests drive it: copied into a host folder, loaded
// from there, started with a callback that ignores policies, fed records, and unloaded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/DynamicLibrary.h"
#include "support/TestSupport.h"

namespace tavrixtest {

using WriteEntry = int (*)(const char*, std::int32_t);

// The offset saved beside `recordsPath` (the forwarded place), or none when it cannot be read.
std::optional<std::uint64_t> SavedForwardedOffset(const std::string& recordsPath);

// "<prefix><n>" for each n from `from` up to `to`, as the forwarding tests number their records.
std::vector<std::string> NumberedRecords(const std::string& prefix, int from, int to);

// Hands "write" the records `record`(0), `record`(1), ... on a thread of its own, `pause` apart,
// until Stop() or the end of its scope (also when an assertion ends a test early).
class CRecordFlow
{
public:
    CRecordFlow(WriteEntry write, std::function<std::string(int)> record, std::chrono::microseconds pause);
    ~CRecordFlow() { Stop(); }
    CRecordFlow(const CRecordFlow&) = delete;
    CRecordFlow& operator=(const CRecordFlow&) = delete;

    // Ends the writing and waits for the thread.
    void Stop();
    // How many records were handed over, and how many of those the channel refused.
    int Written() const { return m_nWritten; }
    int Failures() const { return m_nFailures; }

private:
    std::atomic<bool> m_bStopping{false};
    std::atomic<int> m_nWritten{0};
    std::atomic<int> m_nFailures{0};
    std::thread m_thread;
};

// The library lives in the host folder m_strHost (a fresh one per run where a test changes it),
// its home in the "tavrix" folder there.
class LoadedChannelTest : public ::testing::Test
{
protected:
    void TearDown() override { Unload(); }

    std::string HostFile(const std::string& relative) const { return m_strHost + "/" + relative; }
    std::string Home() const { return HostFile("tavrix"); }
    std::string HomeFile(const std::string& relative) const { return Home() + "/" + relative; }

    // Copies the library into the host folder, loads it from there, registers the callback and
    // calls "run" (gtest assertions on failure).
    void Start();
    // Frees the library without a "stop" first, as a host that ends in order does: the library
    // must end its own threads and save its place. Nothing when it is not loaded.
    void Unload();
    // Hands `record` to "write", asserts that the channel took it, and keeps it in m_vecWritten.
    void Write(const std::string& record);

    std::string ChannelLog() const { return testsupport::ReadFile(HomeFile("channel.log")); }
    std::size_t LogLinesWith(const std::string& text) const;
    // The saved offset in records.log.
    std::optional<std::uint64_t> SavedOffset() const { return SavedForwardedOffset(HomeFile("out/records.log")); }

    testsupport::TempDir m_host;
    std::string m_strHost = m_host.path();
    LibraryHandle m_library = nullptr;
    WriteEntry m_write = nullptr;
    std::vector<std::string> m_vecWritten;
};

}  // namespace tavrixtest

#pragma once
// The fixture of the channel library's tests, shared by the tests every system runs and those
// of one system.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChannelFile.h"
#include "platform/DynamicLibrary.h"
#include "policy/PolicyCallback.h"
#include "support/TestSupport.h"

namespace tavrixtest {

using namespace testsupport;
using namespace std::chrono_literals;

using AddEntry = int (*)(const char*, std::int32_t, COnPolicyResultCallback*);
using RunEntry = int (*)();
using WriteEntry = int (*)(const char*, std::int32_t);
using SendStateEntry = int (*)(std::int32_t, std::int32_t, std::int32_t, const char*, std::int32_t);
using StopEntry = int (*)();

// The channel looks once a second; this leaves room for a slow machine.
constexpr auto kDeliveryTimeout = 10s;
// Long enough for at least two further looks at an unchanged file.
constexpr auto kTwoLooks = 2500ms;

// "2024-05-01T10:00:00Z " followed by a message.
inline bool IsStamped(const std::string& line)
{
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ ";
    if (line.size() <= shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    return true;
}

// Records every policy it is handed; `onPolicy`, when set, runs after the record is kept.
class CRecordingCallback final : public COnPolicyResultCallback
{
public:
    struct Received
    {
        std::int32_t id;
        std::int32_t version;
        std::string content;
        std::thread::id thread;
    };

    void OnPolicyResult(const PolicyResult* policy) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back({policy->id, policy->version, policy->content, std::this_thread::get_id()});
        }
        if (onPolicy)
            onPolicy(*policy);
    }

    std::vector<Received> All() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    std::size_t Count() const { return All().size(); }
    Received Last() const { return All().back(); }

    std::function<void(const PolicyResult&)> onPolicy;

private:
    mutable std::mutex m_mutex;
    std::vector<Received> m_received;
};

// The real channel library, copied into a temporary host directory and loaded from there.
class TavrixChannelTest : public ::testing::Test
{
protected:
    void TearDown() override { Unload(); }

    std::string LibraryPath() const { return m_host.file(LibraryFileName("tavrix")); }
    std::string Home() const { return m_host.file("tavrix"); }
    std::string HomeFile(const std::string& relative) const { return Home() + "/" + relative; }

    void Load()
    {
        CopyFile(BinDir() + "/" + LibraryFileName("tavrix"), LibraryPath());
        m_library = LoadDynamicLibrary(LibraryPath());
        ASSERT_NE(m_library, nullptr) << LastLibraryError();
        m_add = reinterpret_cast<AddEntry>(FindLibraryExport(m_library, "add"));
        m_run = reinterpret_cast<RunEntry>(FindLibraryExport(m_library, "run"));
        m_write = reinterpret_cast<WriteEntry>(FindLibraryExport(m_library, "write"));
        m_sendState = reinterpret_cast<SendStateEntry>(FindLibraryExport(m_library, "sendState"));
        m_stop = reinterpret_cast<StopEntry>(FindLibraryExport(m_library, "stop"));
        ASSERT_TRUE(m_add && m_run && m_write && m_sendState && m_stop);
    }
    // Releases the library as the module does: "stop" joins its threads, then it is freed.
    void Unload()
    {
        if (m_library != nullptr)
        {
            m_stop();
            FreeDynamicLibrary(m_library);
        }
        m_library = nullptr;
    }

    // Loads the library and starts delivery to m_callback.
    void Start()
    {
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_EQ(m_add("Harvex", 6, &m_callback), 1);
        ASSERT_EQ(m_run(), 1);
    }

    // Writes the way operators are told to: a temporary file renamed over policy.json.
    void WritePolicy(const std::string& envelope)
    {
        MakeDirectories(Home());
        WriteFile(HomeFile("policy.json.tmp"), envelope);
        ASSERT_TRUE(ReplaceChannelFile(HomeFile("policy.json.tmp"), HomeFile("policy.json")));
    }

    std::size_t LogLinesWith(const std::string& text) const
    {
        std::size_t count = 0;
        for (const std::string& line : ReadLines(HomeFile("channel.log")))
            if (line.find(text) != std::string::npos)
                ++count;
        return count;
    }
    std::string LastLogLine() const
    {
        const auto lines = ReadLines(HomeFile("channel.log"));
        return lines.empty() ? std::string() : lines.back();
    }
    std::size_t RejectedCount() const { return LogLinesWith("policy.json ignored: "); }

    bool WaitForDeliveries(std::size_t count) const
    {
        return WaitFor([&] { return m_callback.Count() >= count; }, kDeliveryTimeout);
    }

    TempDir m_host;
    CRecordingCallback m_callback;
    LibraryHandle m_library = nullptr;
    AddEntry m_add = nullptr;
    RunEntry m_run = nullptr;
    WriteEntry m_write = nullptr;
    SendStateEntry m_sendState = nullptr;
    StopEntry m_stop = nullptr;
};

}  // namespace tavrixtest

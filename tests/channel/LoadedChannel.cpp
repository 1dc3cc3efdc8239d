#include "tests/channel/LoadedChannel.h"

#include <utility>

#include "channel/ForwardedOffset.h"
#include "policy/PolicyCallback.h"

namespace tavrixtest {

namespace {

using AddEntry = int (*)(const char*, std::int32_t, COnPolicyResultCallback*);
using RunEntry = int (*)();

class CQuietCallback final : public COnPolicyResultCallback
{
public:
    void OnPolicyResult(const PolicyResult*) override {}
};

// One for every test: it keeps nothing, and outlives every library loaded.
CQuietCallback g_quietCallback;

}  // namespace

std::optional<std::uint64_t> SavedForwardedOffset(const std::string& recordsPath)
{
    std::uint64_t number = 0;
    std::uint64_t offset = 0;
    bool legacy = false;
    std::string failure;
    if (LoadForwardedPlace(ForwardedOffsetPath(recordsPath), number, offset, legacy, failure) !=
        ForwardedOffsetStatus::Read)
        return std::nullopt;
    return offset;
}

std::vector<std::string> NumberedRecords(const std::string& prefix, int from, int to)
{
    std::vector<std::string> records;
    for (int n = from; n < to; ++n)
        records.push_back(prefix + std::to_string(n));
    return records;
}

CRecordFlow::CRecordFlow(WriteEntry write, std::function<std::string(int)> record, std::chrono::microseconds pause)
{
    m_thread = std::thread([this, write, record = std::move(record), pause] {
        for (int n = 0; !m_bStopping; ++n)
        {
            const std::string text = record(n);
            if (write(text.data(), static_cast<std::int32_t>(text.size())) != 1)
                ++m_nFailures;
            m_nWritten = n + 1;
            std::this_thread::sleep_for(pause);
        }
    });
}

void CRecordFlow::Stop()
{
    m_bStopping = true;
    if (m_thread.joinable())
        m_thread.join();
}

void LoadedChannelTest::Start()
{
    const std::string library = HostFile(LibraryFileName("tavrix"));
    testsupport::MakeDirectories(m_strHost);
    testsupport::CopyFile(testsupport::BinDir() + "/" + LibraryFileName("tavrix"), library);
    m_library = LoadDynamicLibrary(library);
    ASSERT_NE(m_library, nullptr) << LastLibraryError();
    const auto add = reinterpret_cast<AddEntry>(FindLibraryExport(m_library, "add"));
    const auto run = reinterpret_cast<RunEntry>(FindLibraryExport(m_library, "run"));
    m_write = reinterpret_cast<WriteEntry>(FindLibraryExport(m_library, "write"));
    ASSERT_TRUE(add && run && m_write);
    ASSERT_EQ(add("Harvex", 6, &g_quietCallback), 1);
    ASSERT_EQ(run(), 1);
}

void LoadedChannelTest::Unload()
{
    FreeDynamicLibrary(m_library);
    m_library = nullptr;
}

void LoadedChannelTest::Write(const std::string& record)
{
    ASSERT_EQ(m_write(record.data(), static_cast<std::int32_t>(record.size())), 1);
    m_vecWritten.push_back(record);
}

std::size_t LoadedChannelTest::LogLinesWith(const std::string& text) const
{
    std::size_t count = 0;
    for (const std::string& line : testsupport::ReadLines(HomeFile("channel.log")))
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

}  // namespace tavrixtest

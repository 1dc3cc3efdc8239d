// A channel library that is missing, cannot be loaded, lacks its entry points or refuses every
// record: the module does what its failure table says and never crashes.
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entry/TavrixAdapter.h"
#include "platform/ChannelFile.h"
#include "platform/DynamicLibrary.h"
#include "platform/FileSystem.h"
#include "platform/RegistryKey.h"
#include "policy/PolicyCallback.h"
#include "support/HostUnderTest.h"
#include "support/TaskSetup.h"

using namespace testsupport;

namespace {

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi\\fw";

// The policy of one task "fw" that takes every field.
std::string TaskPolicy()
{
    return PolicyContent({MakeTask("fw", "fw", "", "")});
}

std::string Line(int id)
{
    return "r" + std::to_string(id) + ",a,b,c,d,e,f,g,h,i,j,k,l,m";
}

std::string Lines(int from, int to)
{
    std::string text;
    for (int i = from; i < to; ++i)
        text += Line(i) + "\n";
    return text;
}

// Index of the first decoded log line holding `text`, or -1.
int LogLineIndex(const CHostUnderTest& host, const std::string& text)
{
    const std::vector<std::string> lines = host.LogLines();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

// Reads the host directory's store from this process.
class CHostStore
{
public:
    explicit CHostStore(const CHostUnderTest& host) { SetRegistryStorePath(host.file("registry.db")); }
    ~CHostStore() { SetRegistryStorePath(""); }
    std::int64_t Position() const
    {
        RegistryKey key(kKey, true);
        return key.exists("pos") ? static_cast<std::uint32_t>(key.getInt("pos")) : -1;
    }
};

class CIgnoringCallback : public COnPolicyResultCallback
{
public:
    void OnPolicyResult(const PolicyResult*) override {}
};

}  // namespace

TEST(ChannelFault, WithoutALoadableLibraryNoCollectorEverRuns)
{
    const struct
    {
        const char* name;
        const char* library;  // what lies where the library should be; null for nothing
    } rows[] = {
        {"missing", nullptr},
        {"not a library", "this is not a shared object\n"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        CHostUnderTest host(false);
        if (row.library != nullptr)
            WriteFile(host.file(LibraryFileName("tavrix")), row.library);
        MakeDirectories(host.file("log/fw"));
        WriteFile(host.file("log/fw/current.log"), Lines(0, 3));
        host.DropPolicy(1, 1, TaskPolicy());
        host.Start();
        ASSERT_TRUE(WaitFor([&] { return host.LogContains("Tavrixapdater init failed."); }, std::chrono::seconds(20)));
        const int failed = LogLineIndex(host, "Tavrixapdater init failed.");
        EXPECT_NE(host.LogLines()[static_cast<std::size_t>(failed)].find("ERROR"), std::string::npos)
            << host.LogLines()[static_cast<std::size_t>(failed)];
        EXPECT_EQ(host.Stop(SIGTERM), 0) << ReadFile(host.file("host.err"));

        // Nothing can deliver a policy, so nothing was collected or even started.
        EXPECT_EQ(LogLineIndex(host, "receive policy"), -1);
        EXPECT_EQ(LogLineIndex(host, "m_strLogName :"), -1);
        EXPECT_FALSE(ChannelPathExists(host.file("data")));
    }
}

TEST(ChannelFault, ALibraryWithoutEntryPointsLoadsButAcceptsNothing)
{
    CHostUnderTest host(false);
    CopyFileTo(FixtureDir() + "/" + LibraryFileName("FaultNoEntries"), host.file(LibraryFileName("tavrix")));
    host.Start();
    ASSERT_TRUE(WaitFor([&] { return host.LogContains("Addcallback failure."); }, std::chrono::seconds(20)));
    const int success = LogLineIndex(host, "Tavrixapdater init success.");
    const int failure = LogLineIndex(host, "Addcallback failure.");
    ASSERT_NE(success, -1);
    EXPECT_LT(success, failure);
    EXPECT_NE(host.LogLines()[static_cast<std::size_t>(failure)].find("INFO"), std::string::npos);
    EXPECT_EQ(host.Stop(SIGTERM), 0) << ReadFile(host.file("host.err"));
}

// In process: the adapter must not pick up a function of the same name from a library that
// the channel library merely depends on (the C library has a "write").
TEST(ChannelFault, AnAdapterOverALibraryWithoutEntryPointsCallsNothing)
{
    ScopedHostDirectory hostDirectory;
    CopyFileTo(FixtureDir() + "/" + LibraryFileName("FaultNoEntries"), hostDirectory.file(LibraryFileName("tavrix")));
    CTavrixAdapter adapter;
    ASSERT_TRUE(adapter.IsLoaded());
    CIgnoringCallback callback;
    EXPECT_FALSE(adapter.AddCallback("Harvex", &callback));
    EXPECT_FALSE(adapter.Run());
    const std::string record = "t|a";
    EXPECT_FALSE(adapter.Write(record.data(), static_cast<std::int32_t>(record.size())));
    EXPECT_FALSE(adapter.SendState(1, 1, 4));
}

// A record "write" refused was not delivered: reading stops at its line, the cursor stays there,
// and every pass offers that line again until the channel takes it; then every line arrives
// once, in order.
TEST(ChannelFault, RefusedWritesHoldTheCursorUntilTheChannelAcceptsAgain)
{
    CHostUnderTest host(false);
    CopyFileTo(FixtureDir() + "/" + LibraryFileName("FaultRefusingWrite"), host.file(LibraryFileName("tavrix")));
    WriteFile(host.file("refusing"), "");
    MakeDirectories(host.file("log/fw"));
    const std::string current = host.file("log/fw/current.log");
    // Past one checkpoint (1000 accepted lines).
    WriteFile(current, Lines(0, 1500));
    WriteFile(host.file("fault-policy.json"), TaskPolicy());
    host.Start();

    const std::string first = "fw|r0|a|b|c|d|e|f|g|h|i|j|k|l|m";
    const auto refused = [&] { return ReadLines(host.file("refused.log")); };
    const auto accepted = [&] { return ReadLines(host.file("accepted.log")); };
    // Two passes: each offers the first line only, and the cursor does not move past it.
    ASSERT_TRUE(WaitFor([&] { return refused().size() >= 2; }, std::chrono::seconds(30)))
        << refused().size() << " records offered";
    EXPECT_EQ(refused(), std::vector<std::string>(refused().size(), first));
    {
        CHostStore store(host);
        EXPECT_LE(store.Position(), 0) << "the cursor moved past a refused line";
    }
    EXPECT_TRUE(WaitFor([&] { return host.LogContains("the channel refuses records"); }, std::chrono::seconds(10)));
    EXPECT_TRUE(PathExists(host.file("state/held/fw")));

    RemoveFile(host.file("refusing"));
    ASSERT_TRUE(WaitFor([&] { return accepted().size() >= 1500; }, std::chrono::seconds(30)))
        << accepted().size() << " records accepted";
    EXPECT_TRUE(WaitFor([&] { return host.LogContains("the channel accepts records again"); }, std::chrono::seconds(10)));
    AppendFile(current, Lines(1500, 1510));
    ASSERT_TRUE(WaitFor([&] { return accepted().size() >= 1510; }, std::chrono::seconds(30)));
    {
        CHostStore store(host);
        EXPECT_TRUE(WaitFor([&] { return store.Position() == static_cast<std::int64_t>(ReadFile(current).size()); },
                            std::chrono::seconds(10)));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 1510; ++i)
        expected.push_back("fw|r" + std::to_string(i) + "|a|b|c|d|e|f|g|h|i|j|k|l|m");
    EXPECT_EQ(accepted(), expected);
    EXPECT_FALSE(PathExists(host.file("state/held/fw")));

    EXPECT_TRUE(host.Running());
    EXPECT_EQ(ReadLines(host.file("fault-state.log")), std::vector<std::string>{"1,1,4"});
    EXPECT_EQ(host.Stop(SIGTERM), 0) << ReadFile(host.file("host.err"));
}

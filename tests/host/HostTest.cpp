#include <algorithm>
#include <csignal>
#include <sstream>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CommonUtil/LogEncode.h"
#include "platform/HostFiles.h"
#include "support/HostUnderTest.h"

using namespace testsupport;

namespace {

const std::string BANNER = "-------------Start-------------V1.0.0.0-------------";

}  // namespace

TEST(Host, WritesTheBannerEncodedByDefault)
{
    CHostUnderTest host(false);
    host.Start();
    ASSERT_TRUE(WaitFor([&] { return host.LogContains("Tavrixapdater init failed."); }, std::chrono::seconds(20)));
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    // The raw file shows only the encoded forms.
    const std::string raw = ReadFile(host.file("log/Harvex.log"));
    EXPECT_NE(raw.find("HCODE:" + EncodeLogText("Harvex")), std::string::npos);
    EXPECT_NE(raw.find("XCODE:" + EncodeLogText(BANNER)), std::string::npos);
    EXPECT_EQ(raw.find(BANNER), std::string::npos);
}

TEST(Host, WritesPlainLinesWhenLencIsZero)
{
    CHostUnderTest host(false);
    host.SetBaseKeyDWord("lenc", 0);
    host.Start();
    ASSERT_TRUE(WaitFor([&] { return host.LogContains("Tavrixapdater init failed."); }, std::chrono::seconds(20)));
    EXPECT_EQ(host.Stop(SIGINT), 0);
    const std::string raw = ReadFile(host.file("log/Harvex.log"));
    EXPECT_NE(raw.find("Harvex - " + BANNER), std::string::npos);
    EXPECT_NE(raw.find("CServiceWorker - Tavrixapdater init failed."), std::string::npos);
    EXPECT_EQ(raw.find("XCODE:"), std::string::npos);
}

TEST(Host, RefusesAModuleThatIsMissingOrLacksRunService)
{
    {
        CHostUnderTest host(false);
        RunCommand("rm " + host.file("libHarvexDLL.so"));
        host.Start();
        EXPECT_EQ(host.WaitExit(std::chrono::seconds(20)), 1);
        const std::string errors = ReadFile(host.file("host.err"));
        EXPECT_NE(errors.find(host.file("libHarvexDLL.so")), std::string::npos) << errors;
    }
    {
        CHostUnderTest host(true);
        // A loadable library without the entry point.
        CopyFile(host.file("libtavrix.so"), host.file("libHarvexDLL.so.new"));
        RunCommand("mv -f " + host.file("libHarvexDLL.so.new") + " " + host.file("libHarvexDLL.so"));
        host.Start();
        EXPECT_EQ(host.WaitExit(std::chrono::seconds(20)), 1);
        const std::string errors = ReadFile(host.file("host.err"));
        EXPECT_NE(errors.find("RunService"), std::string::npos) << errors;
    }
}

TEST(Host, PrintsUsage)
{
    std::string output;
    EXPECT_EQ(RunCommand(BinDir() + "/harvex-host --help", &output), 0);
    EXPECT_NE(output.find("usage: harvex-host"), std::string::npos);
    EXPECT_NE(RunCommand(BinDir() + "/harvex-host --bogus 2>/dev/null"), 0);
}

TEST(Host, AppliesAPolicyDroppedIntoTheChannelAndExitsCleanly)
{
    CHostUnderTest host(true);
    host.SetBaseKeyDWord("lenc", 0);
    host.Start();
    ASSERT_TRUE(WaitFor([&] { return host.LogContains("Tavrixapdater init success."); }, std::chrono::seconds(20)));
    EXPECT_FALSE(host.LogContains("Addcallback failure."));

    host.DropPolicy(7, 3, R"({"Logs": [{"ReportDataTyPe": "fw", "Enable": "0"}]})");
    ASSERT_TRUE(WaitFor([&] { return !host.StateLines().empty(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(WaitFor([&] { return host.LogContains("Enable is false, don't do job this time."); },
                        std::chrono::seconds(10)));
    EXPECT_TRUE(host.LogContains("receive policy, id: 7, version: 3"));
    EXPECT_TRUE(host.LogContains("receive policy :{\"Logs\""));
    const auto states = host.StateLines();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].rfind("7,3,4,", 0), 0u) << states[0];
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

namespace {

// A line the collector accepts: at least 14 fields.
std::string ProductLine(const std::string& mark)
{
    std::string line = mark;
    for (int i = 1; i < 14; ++i)
        line += ",f" + std::to_string(i);
    return line + "\n";
}

std::string CollectingPolicy(const std::vector<std::string>& names)
{
    std::string logs;
    for (const std::string& name : names)
    {
        logs += (logs.empty() ? "" : ", ");
        logs += R"({"ReportDataTyPe": ")" + name + R"(", "Enable": "1", "FileName": ")" + name +
                R"(", "FilePath": "/data/)" + name + R"(/", "LogName": "current.log", "Matchrule": "x_*.log",)" +
                R"( "SpliteStringRule": ",", "Index": "0", "Mobilesize": "1", "RegistryLocation": "\\)" + name +
                R"("})";
    }
    return R"({"Logs": [)" + logs + "]}";
}

std::size_t CountRecords(const CHostUnderTest& host, const std::string& record)
{
    std::size_t count = 0;
    for (const std::string& line : host.RecordLines())
        count += line == record ? 1 : 0;
    return count;
}

}  // namespace

TEST(Host, OneHostPerHostDirectory)
{
    CHostUnderTest host(true);
    MakeDirectories(host.file("log/fw"));
    WriteFile(host.file("log/fw/current.log"), ProductLine("one"));
    host.DropPolicy(1, 1, CollectingPolicy({"fw"}));
    host.Start();
    ASSERT_TRUE(WaitFor([&] { return CountRecords(host, "fw|one") == 1; }, std::chrono::seconds(20)));

    // A second host in the same directory gives up before it touches anything (one that does
    // not would run until `timeout` ends it).
    std::string errors;
    EXPECT_EQ(RunCommand("timeout -s KILL 20 '" + host.file("harvex-host") + "' 2>&1 >/dev/null", &errors), 3);
    EXPECT_EQ(errors, "harvex-host: not started: another host (pid " + std::to_string(host.Pid()) + ") runs in " +
                          host.path() + "\n");
    // The status tool takes no lock.
    EXPECT_EQ(RunCommand("'" + BinDir() + "/harvex-status' '" + host.path() + "' >/dev/null"), 0);

    // The first host goes on, alone.
    AppendFile(host.file("log/fw/current.log"), ProductLine("two"));
    ASSERT_TRUE(WaitFor([&] { return CountRecords(host, "fw|two") == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(host.RecordLines().size(), 2u);

    // A killed host leaves nothing that keeps the next one from starting.
    EXPECT_EQ(host.Stop(SIGKILL), 128 + SIGKILL);
    AppendFile(host.file("log/fw/current.log"), ProductLine("three"));
    host.Start();
    ASSERT_TRUE(WaitFor([&] { return CountRecords(host, "fw|three") == 1; }, std::chrono::seconds(20)));
    EXPECT_TRUE(host.Running());
    EXPECT_EQ(ReadFile(host.file("host.err")), "");
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    // Whatever a running host made in its directory is a name no task may take for its data.
    std::string names;
    ASSERT_EQ(RunCommand("ls -A '" + host.path() + "'", &names), 0);
    std::istringstream listed(names);
    for (std::string name; std::getline(listed, name);)
    {
        if (name == "host.err" || name == "data")
            continue;
        const auto& owned = HostOwnedNames();
        EXPECT_NE(std::find(owned.begin(), owned.end(), name), owned.end()) << name;
    }
}

// The host directory is the name of a real directory: a "\" in it is no separator.
TEST(Host, HostDirectoryWithABackslashInItsName)
{
    CHostUnderTest host(true, "bs\\q");
    MakeDirectories(host.file("log/fw"));
    WriteFile(host.file("log/fw/current.log"), ProductLine("one"));
    host.DropPolicy(1, 1, CollectingPolicy({"fw"}));
    host.Start();
    ASSERT_TRUE(WaitFor([&] { return CountRecords(host, "fw|one") == 1; }, std::chrono::seconds(20)))
        << ReadFile(host.file("host.err"));
    EXPECT_TRUE(host.LogContains("Tavrixapdater init success."));
    EXPECT_TRUE(host.LogContains("-------------Start-------------V1.0.0.0-------------"));
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    EXPECT_EQ(RunCommand("test -d '" + host.file("data/fw") + "'"), 0);
    // Nothing was made at the path the "\" would have split into.
    EXPECT_NE(RunCommand("test -e '" + host.outer().file("bs") + "'"), 0);
}

#include <csignal>

#include <gtest/gtest.h>

#include "CommonUtil/LogEncode.h"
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

// A policy nested past the JSON reader's limit is refused where it is read, by the channel (an
// object content) or by the module (a string content), each time with one line, and the host
// goes on: the next good policy is applied and the host exits cleanly.
TEST(Host, KeepsRunningThroughPoliciesNestedTooDeep)
{
    CHostUnderTest host(true);
    host.SetBaseKeyDWord("lenc", 0);
    host.Start();
    ASSERT_TRUE(WaitFor([&] { return host.LogContains("Tavrixapdater init success."); }, std::chrono::seconds(20)));
    const auto channelLines = [&](const std::string& text) {
        std::size_t count = 0;
        for (const std::string& line : ReadLines(host.file("tavrix/channel.log")))
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');

    host.DropPolicy(1, 1, R"({"Logs": )" + deep + "}");
    ASSERT_TRUE(WaitFor([&] { return channelLines("policy.json ignored: not valid JSON") == 1; },
                        std::chrono::seconds(20)));

    host.DropPolicy(1, 2, "\"{\\\"Logs\\\": " + deep + "}\"");
    ASSERT_TRUE(WaitFor([&] { return host.LogContains("policy text is not valid JSON, no tasks: "); },
                        std::chrono::seconds(20)));

    host.DropPolicy(1, 3, R"({"Logs": [{"ReportDataTyPe": "fw", "Enable": "0"}]})");
    ASSERT_TRUE(WaitFor([&] { return host.StateLines().size() == 2; }, std::chrono::seconds(20)));
    const auto states = host.StateLines();
    EXPECT_EQ(states[0].rfind("1,2,4,", 0), 0u) << states[0];
    EXPECT_EQ(states[1].rfind("1,3,4,", 0), 0u) << states[1];
    EXPECT_EQ(channelLines("ignored"), 1u);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

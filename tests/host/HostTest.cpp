/*
 * Runs the host as a process in a directory of its own and judges it from outside, by its exit
 * code, its error output and the files it writes. A test prepares that directory through
 * CHostUnderTest, starts the host and polls with WaitFor, because log, state and record lines
 * appear at some later moment. Two tests drop policies into the running host and read the effect
 * back from its state lines. The last one runs the host twice over the same directory, so the
 * second run depends on what the first one saved.
 */
#include <algorithm>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "CommonUtil/LogEncode.h"
#include "platform/DynamicLibrary.h"
#include "support/HostUnderTest.h"
#include "support/TaskSetup.h"

using namespace testsupport;

namespace {

// The message text alone, without the logger name, so that one constant serves both the encoded
// and the plain check.
const std::string kBanner = "-------------Start-------------V1.0.0.0-------------";

}  // namespace

TEST(Host, WritesTheBannerEncodedByDefault)
{
    CHostUnderTest host(false);
    host.Start();
    ASSERT_TRUE(WaitFor([&] { return host.LogContains("Tavrixapdater init failed."); }, std::chrono::seconds(20)));
    // A failed init of the module is logged but must not spoil the exit code: a requested stop
    // still gives 0.
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    // The raw file shows only the encoded forms.
    const std::string raw = ReadFile(host.file("log/Harvex.log"));
    // Name and message are encoded separately, each under its own prefix, so the expected text is
    // built from each one alone.
    EXPECT_NE(raw.find("HCODE:" + EncodeLogText("Harvex")), std::string::npos);
    EXPECT_NE(raw.find("XCODE:" + EncodeLogText(kBanner)), std::string::npos);
    EXPECT_EQ(raw.find(kBanner), std::string::npos);
}

TEST(Host, WritesPlainLinesWhenLencIsZero)
{
    CHostUnderTest host(false);
    // Set before Start, so that the first line, the banner, is already written plain.
    host.SetBaseKeyDWord("lenc", 0);
    host.Start();
    ASSERT_TRUE(WaitFor([&] { return host.LogContains("Tavrixapdater init failed."); }, std::chrono::seconds(20)));
    EXPECT_EQ(host.Stop(SIGINT), 0);
    const std::string raw = ReadFile(host.file("log/Harvex.log"));
    EXPECT_NE(raw.find("Harvex - " + kBanner), std::string::npos);
    EXPECT_NE(raw.find("CServiceWorker - Tavrixapdater init failed."), std::string::npos);
    EXPECT_EQ(raw.find("XCODE:"), std::string::npos);
}

TEST(Host, RefusesAModuleThatIsMissingOrLacksRunService)
{
    const std::string module = LibraryFileName("HarvexDLL");
    {
        CHostUnderTest host(false);
        std::filesystem::remove(std::filesystem::u8path(host.file(module)));
        host.Start();
        // The host has to end by itself here; no signal is sent.
        EXPECT_EQ(host.WaitExit(std::chrono::seconds(20)), 1);
        const std::string errors = ReadFile(host.file("host.err"));
        EXPECT_NE(errors.find(module), std::string::npos) << errors;
    }
    {
        CHostUnderTest host(true);
        // A loadable library without the entry point.
        std::filesystem::remove(std::filesystem::u8path(host.file(module)));
        // The tavrix library loads but has no RunService, so the failure comes from looking up the
        // entry point, and the error must name that.
        CopyFile(host.file(LibraryFileName("tavrix")), host.file(module));
        host.Start();
        EXPECT_EQ(host.WaitExit(std::chrono::seconds(20)), 1);
        const std::string errors = ReadFile(host.file("host.err"));
        EXPECT_NE(errors.find("RunService"), std::string::npos) << errors;
    }
}

TEST(Host, AppliesAPolicyDroppedIntoTheChannelAndExitsCleanly)
{
    CHostUnderTest host(true);
    host.SetBaseKeyDWord("lenc", 0);
    host.Start();
    ASSERT_TRUE(WaitFor([&] { return host.LogContains("Tavrixapdater init success."); }, std::chrono::seconds(20)));
    EXPECT_FALSE(host.LogContains("Addcallback failure."));

    // The only task is disabled, yet the policy still counts as applied: id 7 and version 3 come
    // back as a state line starting "7,3,4,".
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
    // Reads the channel's log afresh on each call, so it can be polled; it counts lines, which
    // lets the test tell one refusal from several.
    const auto channelLines = [&](const std::string& text) {
        std::size_t count = 0;
        for (const std::string& line : ReadLines(host.file("tavrix/channel.log")))
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    };
    // The brackets balance, so nothing but the depth of 100000 can make the text unreadable.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');

    host.DropPolicy(1, 1, R"({"Logs": )" + deep + "}");
    ASSERT_TRUE(WaitFor([&] { return channelLines("policy.json ignored: not valid JSON") == 1; },
                        std::chrono::seconds(20)));

    // Here the content is a quoted string with its inner quotes escaped. The channel sees no
    // nesting and passes it on, and the module fails on the text inside.
    host.DropPolicy(1, 2, "\"{\\\"Logs\\\": " + deep + "}\"");
    ASSERT_TRUE(WaitFor([&] { return host.LogContains("policy text is not valid JSON, no tasks: "); },
                        std::chrono::seconds(20)));

    host.DropPolicy(1, 3, R"({"Logs": [{"ReportDataTyPe": "fw", "Enable": "0"}]})");
    // Three policies give two state lines: version 1 never got past the channel, while version 2
    // reached the module and reports 4 even with no tasks.
    ASSERT_TRUE(WaitFor([&] { return host.StateLines().size() == 2; }, std::chrono::seconds(20)));
    const auto states = host.StateLines();
    EXPECT_EQ(states[0].rfind("1,2,4,", 0), 0u) << states[0];
    EXPECT_EQ(states[1].rfind("1,3,4,", 0), 0u) << states[1];
    EXPECT_EQ(channelLines("ignored"), 1u);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// A requested stop ends the module through StopService before the process ends: the collectors
// end with their cursors saved and the channel is released, so that a host started again sends
// nothing twice.
TEST(Host, ARequestedStopEndsTheModuleBeforeTheProcessEnds)
{
    CHostUnderTest host(true);
    TaskSetup setup = MakeTask("fw", "");
    setup.index = "0";
    MakeDirectories(host.file("log/fw"));
    constexpr int kLines = 2500;
    std::string lines;
    for (int i = 0; i < kLines; ++i)
    {
        lines += "l" + std::to_string(i);
        // The mark and 13 more fields make 14, the least the collector accepts.
        for (int field = 1; field < 14; ++field)
            lines += ",f";
        lines += "\n";
    }
    WriteFile(host.file("log/fw/current.log"), lines);
    StartCollecting(host, {setup});
    ASSERT_TRUE(WaitFor([&] { return host.RecordLines().size() == kLines; }, std::chrono::seconds(30)))
        << host.RecordLines().size();
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    const std::vector<std::string> log = host.LogLines();
    const auto stopped = std::find_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find("Harvex - service stopped: collectors ended, channel released.") != std::string::npos;
    });
    ASSERT_NE(stopped, log.end());

    host.Start();
    // The first run's success line is still in the log and would satisfy LogContains at once, so
    // the log must also have grown past the earlier snapshot.
    ASSERT_TRUE(WaitFor([&] { return host.LogLines().size() > log.size() && host.LogContains("Tavrixapdater init success."); },
                        std::chrono::seconds(20)));
    AppendFile(host.file("log/fw/current.log"), "last,f,f,f,f,f,f,f,f,f,f,f,f,f\n");
    ASSERT_TRUE(WaitFor([&] { return host.RecordLines().size() > kLines; }, std::chrono::seconds(30)));
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    const std::vector<std::string> records = host.RecordLines();
    // Counted after the stop, when no more records can arrive. 2500 old lines and one new give
    // 2501; reading the file again from its start would give 5001.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kLines) + 1);
    EXPECT_EQ(records.back().rfind("fw|last", 0), 0u) << records.back();
}

// The host's tests that need POSIX: signals, the shell, user ids and thread limits, and a "\" that
// is no separator.
#include <algorithm>
#include <csignal>
#include <sstream>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/HostFiles.h"
#include "support/HostUnderTest.h"
#include "support/TaskSetup.h"

using namespace testsupport;

TEST(Host, PrintsUsage)
{
    std::string output;
    EXPECT_EQ(RunCommand(BinDir() + "/harvex-host --help", &output), 0);
    EXPECT_NE(output.find("usage: harvex-host"), std::string::npos);
    EXPECT_NE(RunCommand(BinDir() + "/harvex-host --bogus 2>/dev/null"), 0);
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
    std::vector<TaskSetup> tasks;
    for (const std::string& name : names)
    {
        TaskSetup setup = MakeTask(name, "");
        setup.index = "0";
        setup.filePath = "/data/" + name + "/";
        setup.matchrule = "x_*.log";
        tasks.push_back(setup);
    }
    return PolicyContent(tasks);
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
// A thread limit leaves room for some of the collectors only: each one that cannot start gets
// its state 5 and an error line, and every other one collects.
TEST(Host, EveryTaskWhoseThreadCannotStartIsReportedAndTheOthersRun)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the host under a user id of its own, whose thread count is the host's";
    // A user id nothing else on the machine uses, so the limit counts the host's threads only.
    const uid_t uid = static_cast<uid_t>(61000 + ::getpid() % 4000);
    CHostUnderTest host(true);

    // How many threads the host runs without collectors.
    host.DropPolicy(1, 1, CollectingPolicy({}));
    ASSERT_EQ(RunCommand("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " '" + host.path() + "'"), 0);
    const auto asUser = [uid] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
    };
    host.Start({}, asUser);
    ASSERT_TRUE(WaitFor([&] { return host.StateLines().size() == 1; }, std::chrono::seconds(20)));
    std::string threads;
    ASSERT_EQ(RunCommand("ls /proc/" + std::to_string(host.Pid()) + "/task | wc -l", &threads), 0);
    const rlim_t baseThreads = std::stoul(threads);
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    constexpr int kTasks = 24;
    constexpr rlim_t kRoom = 8;
    std::vector<std::string> names;
    for (int i = 0; i < kTasks; ++i)
    {
        names.push_back("p" + std::to_string(i));
        MakeDirectories(host.file("log/" + names.back()));
        WriteFile(host.file("log/" + names.back() + "/current.log"), ProductLine("line"));
    }
    host.DropPolicy(1, 2, CollectingPolicy(names));
    ASSERT_EQ(RunCommand("chown -R " + std::to_string(uid) + ":" + std::to_string(uid) + " '" + host.path() + "'"), 0);
    const rlim_t limit = baseThreads + kRoom;
    host.Start({}, [&] {
        const struct rlimit threadLimit = {limit, limit};
        if (::setrlimit(RLIMIT_NPROC, &threadLimit) != 0)
            ::_exit(126);
        asUser();
    });
    ASSERT_TRUE(WaitFor([&] { return host.StateLines().size() > 1 && host.StateLines().back().find(",4,") != std::string::npos; },
                        std::chrono::seconds(30)));

    std::vector<std::string> notStarted;
    for (const std::string& line : host.LogLines())
    {
        const std::string mark = "task not started, ReportDataTyPe: ";
        const std::size_t at = line.find(mark);
        if (at == std::string::npos)
            continue;
        const std::size_t start = at + mark.size();
        notStarted.push_back(line.substr(start, line.find(',', start) - start));
    }
    EXPECT_GE(notStarted.size(), 1u) << "the limit left room for every task";
    EXPECT_LE(notStarted.size(), static_cast<std::size_t>(kTasks - 1)) << "the limit left room for no task";
    // This policy's states: one 5 per task not started, then the 4.
    std::vector<std::string> states = host.StateLines();
    states.erase(states.begin());
    ASSERT_EQ(states.size(), notStarted.size() + 1);
    for (std::size_t i = 0; i + 1 < states.size(); ++i)
        EXPECT_EQ(states[i].rfind("1,2,5,", 0), 0u) << states[i];
    EXPECT_EQ(states.back().rfind("1,2,4,", 0), 0u) << states.back();

    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        if (std::find(notStarted.begin(), notStarted.end(), name) != notStarted.end())
            continue;
        EXPECT_TRUE(WaitFor([&] { return CountRecords(host, name + "|line") == 1; }, std::chrono::seconds(20)));
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    for (const std::string& name : notStarted)
        EXPECT_EQ(CountRecords(host, name + "|line"), 0u) << name;
}

// The real host given a new policy every 100 ms for 30 s while two products write: every
// replacement takes its collectors down and starts new ones, and nothing may be left behind.
#include <algorithm>
#include <climits>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "support/HostUnderTest.h"
#include "support/LedgerProduct.h"
#include "support/RecordScanner.h"
#include "support/TaskSetup.h"
#include "support/TestSupport.h"

namespace {

using namespace testsupport;

struct Levels
{
    int threads = -1;
    int descriptors = -1;
};

// The process's idle levels: the least seen over a little more than one pass period, since a
// pass opens files and a policy being applied has old and new threads for a moment.
Levels IdleLevels(pid_t pid)
{
    Levels least{INT_MAX, INT_MAX};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(6500);
    while (std::chrono::steady_clock::now() < end)
    {
        const int threads = ThreadCount(pid);
        const int descriptors = DescriptorCount(pid);
        if (threads < 0 || descriptors < 0)
            return Levels();
        least.threads = std::min(least.threads, threads);
        least.descriptors = std::min(least.descriptors, descriptors);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return least;
}

bool StateReported(const CHostUnderTest& host, int version, int code)
{
    const std::string head = "1," + std::to_string(version) + "," + std::to_string(code) + ",";
    for (const std::string& line : host.StateLines())
    {
        if (line.rfind(head, 0) == 0)
            return true;
    }
    return false;
}

std::size_t CountStates(const CHostUnderTest& host, int code)
{
    const std::string tail = "," + std::to_string(code) + ",";
    std::size_t count = 0;
    for (const std::string& line : host.StateLines())
    {
        const std::size_t second = line.find(',', line.find(',') + 1);
        if (second != std::string::npos && line.compare(second, tail.size(), tail) == 0)
            ++count;
    }
    return count;
}

}  // namespace

TEST(ReliabilityPolicy, ReplacedEveryTenthOfASecondForThirtySecondsLeavesNoThreadOrDescriptor)
{
    CHostUnderTest host;
    const TaskSetup a = MakeTask("fwa", "A");
    const TaskSetup b = MakeTask("fwb", "B");
    TaskSetup disabled = MakeTask("fwc", "C");
    disabled.enabled = false;
    TaskSetup refused = MakeTask("fwd", "D");
    refused.filePath = "\\..\\outside\\";
    // Collectors come and go in every number: two, one, one with a disabled and a refused task.
    const std::vector<std::vector<TaskSetup>> variants = {{a, b}, {a}, {a, disabled, refused}};

    CLedgerProduct productA(host, a);
    CLedgerProduct productB(host, b);
    std::vector<CLedgerProduct*> products = {&productA, &productB};
    CRecordScanner scanner(host.file("tavrix/out/records.log"), {{"fwa", "A"}, {"fwb", "B"}},
                           [&](const std::string& type, std::uint64_t sequence, const std::string& record) {
                               return record == (type == "fwa" ? productA : productB).ExpectedRecordOf(sequence);
                           });
    auto allDelivered = [&] {
        scanner.Poll();
        return scanner.Distinct("fwa") == productA.Written() && scanner.Distinct("fwb") == productB.Written();
    };

    productA.Append(200);
    productB.Append(200);
    StartCollecting(host, variants[0]);
    ASSERT_TRUE(WaitFor([&] { return StateReported(host, 1, 4); }, std::chrono::seconds(30)));
    ASSERT_TRUE(WaitFor(allDelivered, kDeliveryTimeout));
    // The levels to compare with are taken once one replacement has run, with the same tasks:
    // the first collectors' threads hold what a process sets up once for the threads it did not
    // start through the thread library (on Windows a handle to the thread and an event each,
    // freed when that thread ends), which no later collector takes again.
    host.DropPolicy(1, 2, PolicyContent(variants[0]));
    ASSERT_TRUE(WaitFor([&] { return StateReported(host, 2, 4); }, std::chrono::seconds(30)));
    productA.Append(20);
    productB.Append(20);
    ASSERT_TRUE(WaitFor(allDelivered, kDeliveryTimeout));
    pid_t pid = -1;
    ASSERT_TRUE(WaitFor([&] { return (pid = HostPid(host)) > 0; }, std::chrono::seconds(5)));
    // And once the module and the channel have each written their metrics (every 10 s, the
    // first 10 s after the start): what the first write sets up once is not the churn's.
    ASSERT_TRUE(WaitFor([&] {
        return PathExists(host.file("metrics/harvex.prom")) && PathExists(host.file("metrics/tavrix.prom"));
    }, std::chrono::seconds(30)));
    const Levels before = IdleLevels(pid);
    ASSERT_GT(before.threads, 0);

    int version = 2;
    const auto churnEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto tick = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < churnEnd)
    {
        ++version;
        host.DropPolicy(1, version, PolicyContent(variants[static_cast<std::size_t>(version) % variants.size()]));
        for (CLedgerProduct* product : products)
            product->Append(20);
        tick += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(tick);
    }
    // The last policy runs the first one's tasks again.
    ++version;
    host.DropPolicy(1, version, PolicyContent(variants[0]));
    ASSERT_TRUE(WaitFor([&] { return StateReported(host, version, 4); }, std::chrono::seconds(30)));
    const std::size_t applied = CountStates(host, 4);
    std::cout << "[ policy   ] " << version << " policies written, " << applied << " applied" << std::endl;
    // The channel looks at its policy file about once a second.
    EXPECT_GE(applied, 15u);

    const Levels after = IdleLevels(pid);
    std::cout << "[ policy   ] threads " << before.threads << " -> " << after.threads << ", descriptors "
              << before.descriptors << " -> " << after.descriptors << std::endl;
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.descriptors, before.descriptors);

    // The last policy's collectors still collect.
    for (CLedgerProduct* product : products)
        product->Append(300);
    EXPECT_TRUE(WaitFor(allDelivered, kDeliveryTimeout));
    for (CLedgerProduct* product : products)
    {
        SCOPED_TRACE(product->Setup().reportType);
        std::vector<std::uint64_t> off;
        for (std::uint64_t s = 1; s <= product->Written(); ++s)
        {
            if (scanner.Copies(product->Setup().reportType, s) != 1)
                off.push_back(s);
        }
        // A new policy neither loses nor repeats a line: the old collector has saved its cursor and
        // ended before the new one starts.
        EXPECT_TRUE(off.empty()) << "lines without exactly one record: " << Ranges(off);
    }
    EXPECT_EQ(scanner.DamagedCount(), 0u);
    EXPECT_EQ(scanner.StrangerCount(), 0u);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

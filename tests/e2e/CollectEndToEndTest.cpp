// The real host, module and reference channel collecting what a simulated product writes.
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "e2e/EndToEnd.h"
#include "support/RecordReference.h"

using namespace e2e;
using namespace testsupport;

namespace {

const TaskSetup kFirewall = MakeTask("firewall", "fw", "A", "0;1;2;3;4;5;6;7;8;9;10;11;12;13");
const TaskSetup kAntivirus = MakeTask("antivirus", "av", "B", "");
// The firewall task's key in full, spelled out rather than derived the way the module does.
const std::string kFirewallKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi\\fw";

}  // namespace

// Every rotation comes after lines written later than the collector's last read, so the finished
// file is found as the continuation of the file being written and nothing is read twice.
TEST(E2ECollect, FollowsRotationsWithoutLossOrDuplicates)
{
    CHostUnderTest host;
    CLedgerProduct product(host, kFirewall);
    std::set<std::string> readSecondFiles;
    product.Append(300);
    StartCollecting(host, {kFirewall});
    ASSERT_TRUE(WaitDelivered(host, {&product}));

    // One rotation per pass; the middle one holds more than a checkpoint's worth of lines.
    for (const std::uint64_t tail : {200u, 2500u, 150u})
    {
        SCOPED_TRACE("rotation after " + std::to_string(product.Written()) + " lines");
        ASSERT_TRUE(product.AppendInLaterSecond(tail));
        RotateNotingReadSecond(host, product, readSecondFiles);
        product.Append(120);
        ASSERT_TRUE(WaitDelivered(host, {&product}));
    }

    // Two rotations between two passes.
    ASSERT_TRUE(product.AppendInLaterSecond(200));
    RotateNotingReadSecond(host, product, readSecondFiles);
    ASSERT_TRUE(product.AppendInLaterSecond(180));
    RotateNotingReadSecond(host, product, readSecondFiles);
    product.Append(90);
    ASSERT_TRUE(WaitDelivered(host, {&product}));
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    const Delivery delivery = Check(product, host.RecordLines());
    ReportFigures("fw", delivery);
    std::cout << "[ figures  ] files " << product.FileNames().size() << ", read-second rotations "
              << readSecondFiles.size() << std::endl;
    EXPECT_EQ(product.FileNames().size(), 6u);
    ExpectDesignedDelivery(delivery, product, readSecondFiles);
    // Every write above fell after the read before it: nothing may be read twice.
    EXPECT_TRUE(readSecondFiles.empty());
    EXPECT_EQ(delivery.duplicated, 0u) << delivery.Summary();
}

// A file rotated without a write after the collector's last read carries that read's own second
// as its last write, so its time alone does not show it to be the continuation of the file that
// was being read. The bytes before the cursor do: it goes on from there, and nothing is read twice.
TEST(E2ECollect, FollowsARotationWhoseLastWriteIsInTheSecondOfTheRead)
{
    CHostUnderTest host;
    CLedgerProduct product(host, kFirewall);
    std::set<std::string> readSecondFiles;
    product.Append(300);
    StartCollecting(host, {kFirewall});
    ASSERT_TRUE(WaitDelivered(host, {&product}));

    const std::string sameSecond = RotateNotingReadSecond(host, product, readSecondFiles);
    ASSERT_EQ(readSecondFiles.count(sameSecond), 1u);
    product.Append(200);
    ASSERT_TRUE(WaitDelivered(host, {&product}));
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    const Delivery delivery = Check(product, host.RecordLines());
    ReportFigures("fw", delivery);
    ExpectDesignedDelivery(delivery, product, readSecondFiles);
    EXPECT_EQ(delivery.duplicated, 0u) << delivery.Summary();
}

// Two rotations before the next pass, the first file unwritten since the collector's last read
// and the second written later: the first goes on from the cursor, the second is read from its
// own start, not from the position the cursor held in the first.
TEST(E2ECollect, TwoRotationsBetweenPassesWithTheFirstFileUnwrittenSinceTheRead)
{
    CHostUnderTest host;
    CLedgerProduct product(host, kFirewall);
    std::set<std::string> readSecondFiles;
    product.Append(300);
    StartCollecting(host, {kFirewall});
    ASSERT_TRUE(WaitDelivered(host, {&product}));

    const std::string unwritten = RotateNotingReadSecond(host, product, readSecondFiles);
    ASSERT_EQ(readSecondFiles.count(unwritten), 1u);
    ASSERT_TRUE(product.AppendInLaterSecond(500));
    const std::string written = RotateNotingReadSecond(host, product, readSecondFiles);
    ASSERT_EQ(readSecondFiles.count(written), 0u);
    product.Append(60);
    // Lost lines never arrive: wait for the newest instead of for all of them.
    ASSERT_TRUE(WaitNewestDelivered(host, product));
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    const Delivery delivery = Check(product, host.RecordLines());
    ReportFigures("fw", delivery);
    ExpectDesignedDelivery(delivery, product, readSecondFiles);
    EXPECT_EQ(delivery.duplicated, 0u) << delivery.Summary();
}

TEST(E2ECollect, DrainLeavesTheDataDirectoryEmptyAndTheCursorOnTheFileBeingWritten)
{
    CHostUnderTest host;
    CLedgerProduct product(host, kFirewall);
    std::set<std::string> readSecondFiles;
    product.Append(200);
    StartCollecting(host, {kFirewall});
    ASSERT_TRUE(WaitDelivered(host, {&product}));
    ASSERT_TRUE(product.AppendInLaterSecond(300));
    const std::string finished = RotateNotingReadSecond(host, product, readSecondFiles);
    product.Append(250);
    ASSERT_TRUE(WaitDelivered(host, {&product}));
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    const Delivery delivery = Check(product, host.RecordLines());
    ReportFigures("fw", delivery);
    ExpectDesignedDelivery(delivery, product, readSecondFiles);

    EXPECT_TRUE(std::filesystem::is_directory(host.file("data/fw")));
    EXPECT_TRUE(FilesIn(host.file("data/fw")).empty());
    // The product's own files stay where it left them.
    EXPECT_EQ(FilesIn(product.LogDirectory()), (std::vector<std::string>{"current.log", finished}));

    const KeyValues cursor = CStoreView(host).ReadKey(kFirewallKey);
    ASSERT_TRUE(cursor.hasCursor);
    EXPECT_EQ(cursor.filename, "current.log");
    EXPECT_EQ(static_cast<std::int64_t>(cursor.pos), FileBytes(product.CurrentPath()));
    EXPECT_TRUE(cursor.hasReadTime);
    EXPECT_EQ(cursor.readTime, CoarseTimestamp(LastWriteSeconds(product.CurrentPath())));
    ASSERT_TRUE(cursor.hasModified);
    EXPECT_EQ(cursor.modified, CoarseTimestamp(LastWriteSeconds(product.LogDirectory() + "/" + finished)));
}

TEST(E2ECollect, TwoTasksDeliverBothProductsInFull)
{
    CHostUnderTest host;
    CLedgerProduct firewall(host, kFirewall);
    CLedgerProduct antivirus(host, kAntivirus);
    std::set<std::string> readSecondFiles;
    firewall.Append(400);
    antivirus.Append(350);
    StartCollecting(host, {kFirewall, kAntivirus});
    ASSERT_TRUE(WaitDelivered(host, {&firewall, &antivirus}));

    for (CLedgerProduct* product : {&firewall, &antivirus})
    {
        ASSERT_TRUE(product->AppendInLaterSecond(1200));
        RotateNotingReadSecond(host, *product, readSecondFiles);
        product->Append(300);
    }
    ASSERT_TRUE(WaitDelivered(host, {&firewall, &antivirus}));
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    const std::vector<std::string> records = host.RecordLines();
    for (const CLedgerProduct* product : {&firewall, &antivirus})
    {
        SCOPED_TRACE(product->Setup().reportType);
        const Delivery delivery = Check(*product, records);
        ReportFigures(product->Setup().fileName, delivery);
        ExpectDesignedDelivery(delivery, *product, readSecondFiles);
        // A record of this type carrying the other product's line is one of the problems.
        EXPECT_EQ(delivery.duplicated, 0u) << delivery.Summary();
    }
    EXPECT_TRUE(FilesIn(host.file("data/fw")).empty());
    EXPECT_TRUE(FilesIn(host.file("data/av")).empty());
}

// Products that buffer their output write in blocks that end inside a line. A pass that finds
// the file ending in part of a line must leave that part for the pass after the rest arrives.
TEST(E2ECollect, LineWrittenInTwoWritesAcrossAPassArrivesWhole)
{
    CHostUnderTest host;
    ProductSimulatorOptions options;
    options.logDirectory = host.file("log/fw");
    options.tag = "S";
    const CProductSimulator product(options);
    auto linesFrom = [&](std::uint64_t first, std::uint64_t last) {
        std::string text;
        for (std::uint64_t sequence = first; sequence <= last; ++sequence)
            text += product.MakeLine(sequence) + "\n";
        return text;
    };
    const std::string path = product.CurrentPath();
    const std::string cutLine = product.MakeLine(51);
    const std::size_t half = cutLine.size() / 2;
    AppendFile(path, linesFrom(1, 50) + cutLine.substr(0, half));
    const std::int64_t wholeLines = static_cast<std::int64_t>(linesFrom(1, 50).size());

    StartCollecting(host, {kFirewall});
    const CStoreView store(host);
    ASSERT_TRUE(WaitFor(
        [&] {
            const KeyValues cursor = store.ReadKey(kFirewallKey);
            return cursor.hasCursor && static_cast<std::int64_t>(cursor.pos) >= wholeLines;
        },
        kDeliveryTimeout));
    AppendFile(path, cutLine.substr(half) + "\n" + linesFrom(52, 60));
    ASSERT_TRUE(WaitFor(
        [&] { return static_cast<std::int64_t>(store.ReadKey(kFirewallKey).pos) == FileBytes(path); },
        kDeliveryTimeout));
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    std::map<std::uint64_t, unsigned> copies;
    std::uint64_t strays = 0;
    for (const std::string& record : host.RecordLines())
    {
        const std::string id = RecordLineId(record);
        std::uint64_t sequence = 0;
        for (std::uint64_t candidate = 1; candidate <= 60; ++candidate)
        {
            if (id == CProductSimulator::LineId("S", candidate))
                sequence = candidate;
        }
        if (sequence == 0 || record != testsupport::ExpectedRecord(kFirewall.reportType, product.MakeLine(sequence), kFirewall.index))
        {
            ++strays;
            ADD_FAILURE() << "record of no whole line: " << record.substr(0, 120);
            continue;
        }
        ++copies[sequence];
    }
    std::uint64_t missing = 0;
    for (std::uint64_t sequence = 1; sequence <= 60; ++sequence)
    {
        if (copies[sequence] == 0)
            ++missing;
        EXPECT_EQ(copies[sequence], 1u) << CProductSimulator::LineId("S", sequence);
    }
    std::cout << "[ figures  ] lines written 60, delivered " << 60 - missing << ", missing " << missing
              << ", stray records " << strays << std::endl;
}

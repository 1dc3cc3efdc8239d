// An orderly stop of the host while the product writes, a rotation while it is down, a start.
#include <csignal>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "e2e/EndToEnd.h"

using namespace e2e;
using namespace testsupport;

TEST(E2ERestart, OrderlyStopMidStreamLosesAndRepeatsNothing)
{
    const TaskSetup task = MakeTask("firewall", "fw", "A", "");
    CHostUnderTest host;
    CLedgerProduct product(host, task);
    std::set<std::string> readSecondFiles;
    product.Append(500);
    StartCollecting(host, {task});
    ASSERT_TRUE(WaitDelivered(host, {&product}));

    // A batch that takes the collector a while; the stop comes as soon as its first records
    // are out, so it usually falls inside the read.
    const std::string records = host.file("tavrix/out/records.log");
    const std::size_t before = ReadRecords(records).size();
    ASSERT_TRUE(product.AppendInLaterSecond(30000));
    ASSERT_TRUE(WaitFor([&] { return ReadRecords(records).size() > before; }, kDeliveryTimeout));
    ASSERT_EQ(host.Stop(SIGTERM), 0) << ReadFile(host.file("host.err"));
    const Delivery atStop = Check(product, host.RecordLines());
    ReportFigures("at-stop", atStop);
    EXPECT_TRUE(atStop.problems.empty()) << atStop.Summary();
    EXPECT_EQ(atStop.duplicated, 0u) << atStop.Summary();

    // The product goes on while the host is down, and rotates once.
    ASSERT_TRUE(product.AppendInLaterSecond(400));
    RotateNotingReadSecond(host, product, readSecondFiles);
    product.Append(300);

    // The policy is still in the channel's folder: the new process gets it again.
    host.Start();
    ASSERT_TRUE(WaitDelivered(host, {&product}));
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    const Delivery delivery = Check(product, host.RecordLines());
    ReportFigures("fw", delivery);
    ExpectDesignedDelivery(delivery, product, readSecondFiles);
    EXPECT_TRUE(readSecondFiles.empty());
    EXPECT_EQ(delivery.duplicated, 0u) << delivery.Summary();
}

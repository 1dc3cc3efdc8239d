// The metrics files of a real host: what they say at its stop against what reached the channel.
#include <csignal>

#include <gtest/gtest.h>

#include "e2e/EndToEnd.h"
#include "support/TestSupport.h"
#include "platform/FileSystem.h"
#include "tools/MetricsView.h"

using namespace e2e;
using namespace testsupport;

namespace {

const TaskSetup kFirewall = MakeTask("firewall", "fw", "A", "0;1;2;3;4;5;6;7;8;9;10;11;12;13");

// A metric that is not found fails the test without ending it, so the remaining figures are still
// checked. The starting value of -1 equals none of the figures expected below.
double Value(const MetricsReading& reading, const std::string& name, const std::string& task = "")
{
    double value = -1;
    EXPECT_TRUE(reading.Value(name, task, value)) << name;
    return value;
}

}  // namespace

// Lines across a rotation reach the channel; at the stop both files are written a last time and
// count exactly what reached records.log.
TEST(E2EMetrics, FilesAtTheStopCountWhatReachedTheChannel)
{
    CHostUnderTest host;
    CLedgerProduct product(host, kFirewall);
    product.Append(200);
    StartCollecting(host, {kFirewall});
    ASSERT_TRUE(WaitDelivered(host, {&product}));
    // The first 200 lines are already delivered here, so these 150 continue a file that was read
    // before; the rotation then finishes it and the last 100 go to the next one.
    ASSERT_TRUE(product.AppendInLaterSecond(150));
    product.Rotate();
    product.Append(100);
    ASSERT_TRUE(WaitDelivered(host, {&product}));
    // The files are read only after the process has ended, so neither the metrics nor records.log
    // can move between the comparisons.
    ASSERT_EQ(host.Stop(SIGTERM), 0);

    const std::vector<std::string> records = host.RecordLines();
    const MetricsReading module = ReadMetricsFile(host.file("metrics/harvex.prom"));
    ASSERT_TRUE(module.present);
    ASSERT_EQ(module.problem, "");
    // Compared with the records found, not with the 450 lines written: WaitDelivered accepts
    // repeated records, and those would have to be counted here as well.
    EXPECT_EQ(Value(module, "harvex_records_written_total", "firewall"), static_cast<double>(records.size()));
    EXPECT_EQ(Value(module, "harvex_lines_read_total", "firewall"), static_cast<double>(records.size()));
    EXPECT_EQ(Value(module, "harvex_lines_not_uploaded_total", "firewall"), 0);
    EXPECT_EQ(Value(module, "harvex_bytes_unread", "firewall"), 0);
    EXPECT_EQ(Value(module, "harvex_files_waiting", "firewall"), 0);
    EXPECT_EQ(Value(module, "harvex_held", "firewall"), 0);

    const MetricsReading channel = ReadMetricsFile(host.file("metrics/tavrix.prom"));
    ASSERT_TRUE(channel.present);
    ASSERT_EQ(channel.problem, "");
    EXPECT_EQ(Value(channel, "tavrix_records_written_total"), static_cast<double>(records.size()));
    // This counter is in bytes, so it is held against the size of the file's content rather than
    // its number of lines.
    EXPECT_EQ(Value(channel, "tavrix_bytes_written_total"),
              static_cast<double>(ReadRecords(host.file("tavrix/out/records.log")).size()));
    EXPECT_EQ(Value(channel, "tavrix_write_refusals_total"), 0);
    EXPECT_EQ(Value(channel, "tavrix_spool_files"), 1);
    EXPECT_EQ(Value(channel, "tavrix_forward_configured"), 0);
    EXPECT_FALSE(PathExists(host.file("metrics/harvex.prom.tmp")));
    EXPECT_FALSE(PathExists(host.file("metrics/tavrix.prom.tmp")));
}

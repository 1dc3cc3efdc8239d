#include <gtest/gtest.h>

#include "channel/ChannelMetrics.h"
#include "channel/ForwardedOffset.h"
#include "channel/SpoolFiles.h"
#include "support/TestSupport.h"
#include "tools/MetricsView.h"

using namespace testsupport;

namespace {

double Value(const MetricsReading& reading, const std::string& name)
{
    double value = -1;
    EXPECT_TRUE(reading.Value(name, "", value)) << name;
    return value;
}

std::string Records(int from, int to)
{
    std::string text;
    for (int i = from; i < to; ++i)
        text += "fw|record " + std::to_string(i) + "\n";
    return text;
}

}  // namespace

// The counts the writers and the forwarder report, and the spool and the lag measured from
// records.log and its forwarded offset, whatever state those files are in.
TEST(ChannelMetrics, CountsAndMeasuresTheSpoolAndTheLag)
{
    struct Row
    {
        const char* name;
        bool spoolPresent;
        std::string spool;       // records.log
        std::string padding;     // NUL bytes after it (a mapped file sized ahead)
        bool offsetPresent;
        std::uint64_t offset;
        double spoolBytes;
        double lagRecords;
        double lagBytes;
    };
    const std::string five = Records(0, 5);
    const std::uint64_t two = Records(0, 2).size();
    const Row rows[] = {
        {"no spool yet", false, "", "", false, 0, 0, 0, 0},
        {"nothing forwarded", true, five, "", false, 0, double(five.size()), 5, double(five.size())},
        {"two forwarded", true, five, "", true, two, double(five.size()), 3, double(five.size() - two)},
        {"all forwarded", true, five, "", true, five.size(), double(five.size()), 0, 0},
        {"sized ahead", true, five, std::string(4096, '\0'), true, two, double(five.size()), 3,
         double(five.size() - two)},
        {"a record being written", true, five + "fw|par", "", true, two, double(five.size()), 3,
         double(five.size() - two)},
        {"offset past the end (spool replaced)", true, five, "", true, 1u << 20, double(five.size()), 0, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TempDir home;
        const std::string records = home.file("records.log");
        if (row.spoolPresent)
            WriteFile(records, row.spool + row.padding);
        std::string failure;
        // An offset alone, as an older version saved it: an offset in records.log.
        if (row.offsetPresent)
            WriteFile(ForwardedOffsetPath(records), std::to_string(row.offset) + "\n");
        CChannelMetrics metrics(home.file("metrics/tavrix.prom"), records);
        metrics.NoteForwarding(true);
        for (int i = 0; i < 4; ++i)
            metrics.NoteWrite(true, 10);
        metrics.NoteWrite(false, 10);
        metrics.NoteDropped(2);
        metrics.NoteConnected(true);
        metrics.NoteConnected(false);  // after a close that confirmed delivery: no reconnect
        metrics.NoteConnected(true);
        metrics.NoteDisconnected();
        ASSERT_TRUE(metrics.WriteNow(failure)) << failure;

        const MetricsReading reading = ReadMetricsFile(home.file("metrics/tavrix.prom"));
        ASSERT_TRUE(reading.present);
        ASSERT_EQ(reading.problem, "");
        EXPECT_EQ(Value(reading, "tavrix_records_written_total"), 4);
        EXPECT_EQ(Value(reading, "tavrix_bytes_written_total"), 44);
        EXPECT_EQ(Value(reading, "tavrix_write_refusals_total"), 1);
        EXPECT_EQ(Value(reading, "tavrix_records_dropped_total"), 2);
        EXPECT_EQ(Value(reading, "tavrix_forward_reconnects_total"), 1);
        EXPECT_EQ(Value(reading, "tavrix_forward_connected"), 0);
        EXPECT_EQ(Value(reading, "tavrix_forward_configured"), 1);
        EXPECT_EQ(Value(reading, "tavrix_spool_files"), row.spoolPresent ? 1 : 0);
        EXPECT_EQ(Value(reading, "tavrix_spool_bytes"), row.spoolBytes);
        EXPECT_EQ(Value(reading, "tavrix_forward_lag_records"), row.lagRecords);
        EXPECT_EQ(Value(reading, "tavrix_forward_lag_bytes"), row.lagBytes);
        EXPECT_GT(reading.time, 1700000000);
    }
}

// A lag longer than what is read every interval: the records past it are estimated from the
// mean length of those counted, and the bytes are exact.
TEST(ChannelMetrics, ALongLagIsEstimatedPastWhatIsCounted)
{
    TempDir home;
    const std::string records = home.file("records.log");
    const std::string line(99, 'r');
    const std::uint64_t count = CChannelMetrics::kLagScanBytes / 100 * 2;
    {
        std::string text;
        text.reserve(count * 100);
        for (std::uint64_t i = 0; i < count; ++i)
            text += line + "\n";
        WriteFile(records, text);
    }
    CChannelMetrics metrics(home.file("metrics/tavrix.prom"), records);
    metrics.NoteForwarding(true);
    std::string failure;
    ASSERT_TRUE(metrics.WriteNow(failure)) << failure;
    const MetricsReading reading = ReadMetricsFile(home.file("metrics/tavrix.prom"));
    EXPECT_EQ(Value(reading, "tavrix_forward_lag_bytes"), static_cast<double>(count * 100));
    EXPECT_EQ(Value(reading, "tavrix_forward_lag_records"), static_cast<double>(count));
}

// A rotated spool: the files before the saved place count in the spool but not in the lag, the
// file of the place from its offset on, every newer file whole; the spool's own counters show.
TEST(ChannelMetrics, MeasuresARotatedSpoolFromTheSavedPlace)
{
    TempDir home;
    const std::string records = home.file("records.log");
    const std::string oldest = Records(0, 4);
    const std::string middle = Records(4, 10);
    const std::string active = Records(10, 13);
    WriteFile(RotatedSpoolPath(records, 3), oldest);
    WriteFile(RotatedSpoolPath(records, 4), middle);
    WriteFile(records, active);
    const std::uint64_t sentOfMiddle = Records(4, 6).size();
    std::string failure;
    ASSERT_TRUE(SaveForwardedPlace(ForwardedOffsetPath(records), 4, sentOfMiddle, failure)) << failure;
    CSpoolState state;
    state.rotations = 4;
    state.droppedFiles = 1;
    state.droppedRecords = 7;
    CChannelMetrics metrics(home.file("metrics/tavrix.prom"), records, CChannelMetrics::Reporter(), &state);
    metrics.NoteForwarding(true);
    ASSERT_TRUE(metrics.WriteNow(failure)) << failure;

    const MetricsReading reading = ReadMetricsFile(home.file("metrics/tavrix.prom"));
    ASSERT_EQ(reading.problem, "");
    EXPECT_EQ(Value(reading, "tavrix_spool_files"), 3);
    EXPECT_EQ(Value(reading, "tavrix_spool_bytes"), double(oldest.size() + middle.size() + active.size()));
    EXPECT_EQ(Value(reading, "tavrix_forward_lag_bytes"), double(middle.size() - sentOfMiddle + active.size()));
    EXPECT_EQ(Value(reading, "tavrix_forward_lag_records"), 4 + 3);
    EXPECT_EQ(Value(reading, "tavrix_spool_rotations_total"), 4);
    EXPECT_EQ(Value(reading, "tavrix_spool_files_dropped_total"), 1);
    EXPECT_EQ(Value(reading, "tavrix_records_dropped_total"), 7);
}

// The file lies in the host directory's metrics folder beside the module's, whatever the
// separators of the channel's home.
TEST(ChannelMetrics, FileLiesBesideTheModulesInTheHostDirectory)
{
    struct Row
    {
        const char* home;
        const char* expected;
    };
    const Row rows[] = {
        {"/opt/host/tavrix", "/opt/host/metrics/tavrix.prom"},
        {"/opt/host/tavrix/", "/opt/host/metrics/tavrix.prom"},
        {"C:\\host\\tavrix", "C:\\host/metrics/tavrix.prom"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ChannelMetricsPath(row.home), row.expected) << row.home;
}

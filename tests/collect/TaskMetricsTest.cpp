#include "collect/CollectorFixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "CommonUtil/PrometheusText.h"
#include "channel/ChannelMetrics.h"
#include "collect/TaskMetrics.h"
#include "platform/FileSystem.h"
#include "tools/MetricsView.h"

using namespace testsupport;

namespace {

// Lines of a task whose advance after "," is two characters ("x,_1,..."): a good line has 14
// fields, a short one 13, an overrun ends in "," with nothing after it.
std::string Good(const std::string& id)
{
    return id + ",_1,_2,_3,_4,_5,_6,_7,_8,_9,_10,_11,_12,_13\n";
}
std::string Short(const std::string& id)
{
    return id + ",_1,_2,_3,_4,_5,_6,_7,_8,_9,_10,_11,_12\n";
}
std::string Overrun(const std::string& id)
{
    return id + ",_1,_2,_3,_4,_5,_6,_7,_8,_9,_10,_11,_12,\n";
}

// Takes the first `accept` records, then refuses every one.
class CRefusingWriter : public IRecordWriter
{
public:
    explicit CRefusingWriter(int accept) : m_nLeft(accept) {}
    bool Write(const char*, std::int32_t) override { return m_nLeft-- > 0; }

private:
    int m_nLeft;
};

double Figure(const MetricsReading& reading, const std::string& name, const std::string& task)
{
    double value = -1;
    EXPECT_TRUE(reading.Value(name, task, value)) << name << " of " << task;
    return value;
}

}  // namespace

class TaskMetricsTest : public CollectorFixture
{
protected:
    // Every field taken a thousand times: a line of a 1 MiB first field makes a record too large.
    LogTaskConfig MetricsTask() const
    {
        LogTaskConfig task = Task();
        task.Mobilesize = 2;
        task.Index = "0";
        for (int i = 1; i < 1000; ++i)
            task.Index += ";0";
        return task;
    }
    MetricsReading Written()
    {
        std::string failure;
        EXPECT_TRUE(WriteModuleMetrics(m_host.path(), failure)) << failure;
        return ReadMetricsFile(m_host.file("metrics/harvex.prom"));
    }
};

// A product whose every line is known, read over two passes with a rotation between them: the
// file holds exactly what became of each line, and what is left to read is nothing.
TEST_F(TaskMetricsTest, FiguresOfAKnownProductAcrossARotation)
{
    const LogTaskConfig task = MetricsTask();
    auto collector = MakeCollector(&task);
    const std::string huge = std::string(1u << 20, 'x') + ",_1,_2,_3,_4,_5,_6,_7,_8,_9,_10,_11,_12,_13\n";
    const std::string first = Good("a0") + Good("a1") + Short("s0") + Overrun("o0") + Short("s1") + huge + Good("a2");
    WriteFile(LogFile("current.log"), first);
    SetLastWriteTime(LogFile("current.log"), 1700000000);
    collector->CollectPass();
    ASSERT_EQ(Delivered(), std::vector<std::string>({"a0", "a1", "a2"}));

    // The product writes on, then rotates by rename and starts a new file.
    const std::string tail = Good("a3") + Short("s2");
    AppendFile(LogFile("current.log"), tail);
    ASSERT_EQ(std::rename(LogFile("current.log").c_str(), LogFile("fw_1.log").c_str()), 0);
    SetLastWriteTime(LogFile("fw_1.log"), 1700000010);
    const std::string next = Good("n0") + Overrun("o1") + Good("n1");
    WriteFile(LogFile("current.log"), next);
    collector->CollectPass();
    ASSERT_EQ(Delivered(), std::vector<std::string>({"a0", "a1", "a2", "a3", "n0", "n1"}));

    const MetricsReading reading = Written();
    ASSERT_TRUE(reading.present);
    ASSERT_EQ(reading.problem, "");
    EXPECT_EQ(reading.Tasks("harvex_lines_read_total"), std::vector<std::string>({"t"}));
    struct Row
    {
        const char* name;
        double expected;
    };
    const Row rows[] = {
        {"harvex_lines_read_total", 12},
        {"harvex_records_written_total", 6},
        {"harvex_lines_not_uploaded_total", 3},
        {"harvex_lines_split_overrun_total", 2},
        {"harvex_lines_too_large_total", 1},
        {"harvex_bytes_read_total", static_cast<double>(first.size() + tail.size() + next.size())},
        {"harvex_bytes_unread", 0},
        {"harvex_files_waiting", 0},
        {"harvex_passes_total", 2},
        {"harvex_held", 0},
        {"harvex_held_since_seconds", 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Figure(reading, row.name, "t"), row.expected) << row.name;
    EXPECT_GT(Figure(reading, "harvex_last_pass_time_seconds", "t"), 1700000000);
    EXPECT_GE(Figure(reading, "harvex_last_pass_duration_seconds", "t"), 0);
    EXPECT_GT(reading.time, 1700000000);

    // One line per file read for the lines not uploaded, as for the overruns.
    EXPECT_EQ(m_log.Count("lines not uploaded because they have fewer than 14 fields: 2, file: ",
                          "ReadCurrentWritingFile"), 1u);
    EXPECT_EQ(m_log.Count("lines not uploaded because they have fewer than 14 fields: 1, file: ",
                          "ReadDataDirFile"), 1u);
    EXPECT_EQ(m_log.Count("lines not uploaded"), 2u);
}

// A channel that refuses: the task shows why it is held back and since when, the bytes from the
// refused line on as not yet read, and no line past it as read.
TEST_F(TaskMetricsTest, AHeldTaskShowsWhyAndWhatIsLeft)
{
    CRefusingWriter writer(2);
    auto collector = std::make_unique<CCollectTesselLog>(writer);
    const LogTaskConfig task = MetricsTask();
    collector->refreshPolicy(task);
    const std::string delivered = Good("a0") + Short("s0") + Good("a1");
    const std::string left = Good("a2") + Good("a3");
    WriteFile(LogFile("current.log"), delivered + left);
    SetLastWriteTime(LogFile("current.log"), 1700000000);
    collector->CollectPass();

    const MetricsReading reading = Written();
    EXPECT_EQ(Figure(reading, "harvex_lines_read_total", "t"), 3);
    EXPECT_EQ(Figure(reading, "harvex_records_written_total", "t"), 2);
    EXPECT_EQ(Figure(reading, "harvex_bytes_read_total", "t"), static_cast<double>(delivered.size()));
    EXPECT_EQ(Figure(reading, "harvex_bytes_unread", "t"), static_cast<double>(left.size()));
    EXPECT_EQ(Figure(reading, "harvex_held", "t"), 1);
    EXPECT_GT(Figure(reading, "harvex_held_since_seconds", "t"), 1700000000);
    bool reasonFound = false;
    for (const PrometheusSample& sample : reading.samples)
    {
        if (sample.name == "harvex_held" && sample.labels.count("reason") != 0)
            reasonFound = sample.labels.at("reason") == "write refused";
    }
    EXPECT_TRUE(reasonFound);
}

// A finished file copied but not read (the channel refused its first record) counts as waiting,
// whole, beside the file being written.
TEST_F(TaskMetricsTest, FinishedFilesNotReadAreWaitingWithTheirBytes)
{
    CRefusingWriter writer(0);
    auto collector = std::make_unique<CCollectTesselLog>(writer);
    const LogTaskConfig task = MetricsTask();
    collector->refreshPolicy(task);
    const std::string finished = Good("f0") + Good("f1");
    WriteFile(LogFile("fw_1.log"), finished);
    SetLastWriteTime(LogFile("fw_1.log"), 1700000000);
    const std::string writing = Good("w0");
    WriteFile(LogFile("current.log"), writing);
    collector->CollectPass();

    const MetricsReading reading = Written();
    EXPECT_EQ(Figure(reading, "harvex_files_waiting", "t"), 1);
    EXPECT_EQ(Figure(reading, "harvex_bytes_unread", "t"), static_cast<double>(finished.size() + writing.size()));
    EXPECT_EQ(Figure(reading, "harvex_records_written_total", "t"), 0);
}

// Record types may hold any text: each is one label value, escaped, and reads back as it was.
TEST(ModuleMetricsText, HostileTaskNamesAreEscapedAndReadBack)
{
    struct Row
    {
        const char* label;
        std::string task;
        const char* escaped;
    };
    const Row rows[] = {
        {"plain", "fw", "fw"},
        {"quote", "a\"b", "a\\\"b"},
        {"backslash", "a\\b", "a\\\\b"},
        {"line end", "a\nb", "a\\nb"},
        {"escape look-alike", "a\\nb\\\"", "a\\\\nb\\\\\\\""},
        {"braces and comma", "x{y=\"1\"},z", "x{y=\\\"1\\\"},z"},
        {"non-ASCII", "\xe9v\xc3\xa9nement", "\xe9v\xc3\xa9nement"},
    };
    for (const Row& row : rows)
    {
        std::map<std::string, TaskMetrics> tasks;
        tasks[row.task].recordsWritten = 7;
        const std::string text = ModuleMetricsText(tasks, 1700000000);
        EXPECT_NE(text.find(std::string("harvex_records_written_total{task=\"") + row.escaped + "\"} 7\n"),
                  std::string::npos)
            << row.label << "\n" << text;
        std::vector<PrometheusSample> samples;
        ASSERT_TRUE(ParsePrometheusText(text, samples)) << row.label;
        // Every line but the comments is one sample: a line end in a name breaks no line.
        std::size_t sampleLines = 0;
        for (std::size_t at = 0; at < text.size();)
        {
            const std::size_t end = text.find('\n', at);
            if (text[at] != '#')
                ++sampleLines;
            at = end + 1;
        }
        EXPECT_EQ(samples.size(), sampleLines) << row.label;
        bool found = false;
        for (const PrometheusSample& sample : samples)
        {
            if (sample.name == "harvex_records_written_total")
                found = sample.labels.at("task") == row.task && sample.value == 7;
        }
        EXPECT_TRUE(found) << row.label;
    }
}

// A reader in a loop while the file is replaced again and again finds it whole every time: the
// old text or the new, never a part. Both writers, the module's and the channel's.
TEST(MetricsFiles, AreAlwaysWholeWhileTheyAreReplaced)
{
    struct Row
    {
        const char* name;
        const char* file;
    };
    const Row rows[] = {{"module", "metrics/harvex.prom"}, {"channel", "metrics/tavrix.prom"}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ScopedHostDirectory host;
        CChannelMetrics channel(host.file(row.file), host.file("tavrix/out/records.log"));
        TaskMetrics metrics;
        const bool module = std::string(row.name) == "module";
        const auto write = [&](int i, std::string& failure) {
            if (!module)
            {
                channel.NoteWrite(true, static_cast<std::size_t>(i));
                return channel.WriteNow(failure);
            }
            metrics.recordsWritten = static_cast<std::uint64_t>(i);
            CTaskMetricsBoard::Instance().Publish(&metrics, "task number " + std::to_string(i % 7), metrics);
            return WriteModuleMetrics(host.path(), failure);
        };
        std::string failure;
        ASSERT_TRUE(write(0, failure)) << failure;

        // The reader takes its turns between the writer's attempts, as readers of the file do
        // between its writes, and reads while the next write runs.
        std::mutex mutex;
        std::condition_variable changed;
        int attempts = 0;
        bool done = false;
        std::atomic<int> written{0};
        std::thread writer([&] {
            for (int i = 1; i <= 200; ++i)
            {
                std::string why;
                if (write(i, why))
                    ++written;
                std::lock_guard<std::mutex> lock(mutex);
                ++attempts;
                changed.notify_all();
            }
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            changed.notify_all();
        });
        unsigned reads = 0;
        unsigned broken = 0;
        for (int seen = 0;;)
        {
            const MetricsReading reading = ReadMetricsFile(host.file(row.file));
            ++reads;
            if (!reading.present || !reading.problem.empty() || reading.time == 0)
                ++broken;
            std::unique_lock<std::mutex> lock(mutex);
            if (done)
                break;
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return done || attempts > seen; });
            seen = attempts;
        }
        writer.join();
        if (module)
        {
            for (int i = 0; i < 7; ++i)
                CTaskMetricsBoard::Instance().Remove(&metrics, "task number " + std::to_string(i));
        }
        EXPECT_EQ(broken, 0u) << "of " << reads << " reads";
        EXPECT_EQ(written.load(), 200);
        EXPECT_FALSE(PathExists(host.file(std::string(row.file) + ".tmp")));
    }
}

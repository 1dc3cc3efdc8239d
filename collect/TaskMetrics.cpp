/*
 * Keeps the latest figures of each task on one board for the process and turns them into a
 * Prometheus text file. Collectors publish copies under their task's name; WriteModuleMetrics
 * takes a snapshot, has ModuleMetricsText format it, writes the text to a temporary file and
 * renames that over the old one. The board's lock covers only the work on its map, so formatting
 * and disk access run without it.
 */
#include "collect/TaskMetrics.h"

#include <ctime>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Thread.h>

#include "CommonUtil/PrometheusText.h"
#include "platform/FileSystem.h"
#include "platform/NativePath.h"

CTaskMetricsBoard::CSpinLock::CSpinLock(std::atomic_flag& flag) : m_flag(flag)
{
    // test_and_set returns the earlier value, so the loop ends for the one thread that found the
    // flag clear. Acquire pairs with the release in the destructor and makes the last holder's map
    // changes visible. The lock is not recursive: taking it twice in one thread would spin
    // forever.
    while (m_flag.test_and_set(std::memory_order_acquire))
        Poco::Thread::yield();
}

CTaskMetricsBoard& CTaskMetricsBoard::Instance()
{
    // Never destroyed: collectors may still publish while the process ends.
    static CTaskMetricsBoard* board = new CTaskMetricsBoard;
    return *board;
}

void CTaskMetricsBoard::Publish(const void* owner, const std::string& task, const TaskMetrics& metrics)
{
    CSpinLock lock(m_bEntriesLocked);
    // The owner is replaced with the figures, so the last collector to publish a task owns its
    // entry.
    m_mapEntries[task] = Entry{owner, metrics};
}

void CTaskMetricsBoard::Remove(const void* owner, const std::string& task)
{
    CSpinLock lock(m_bEntriesLocked);
    const auto found = m_mapEntries.find(task);
    // If A publishes a task and then B publishes the same one, A's Remove finds B as owner and
    // leaves the entry alone. The pointer is only compared, never followed.
    if (found != m_mapEntries.end() && found->second.owner == owner)
        m_mapEntries.erase(found);
}

void CTaskMetricsBoard::Clear()
{
    CSpinLock lock(m_bEntriesLocked);
    m_mapEntries.clear();
}

std::map<std::string, TaskMetrics> CTaskMetricsBoard::Snapshot() const
{
    std::map<std::string, TaskMetrics> copy;
    CSpinLock lock(m_bEntriesLocked);
    for (const auto& entry : m_mapEntries)
        copy.emplace(entry.first, entry.second.metrics);
    return copy;
}

namespace {

// Ten attempts have nine pauses between them, so a blocked rename costs about 90 ms of waiting
// before it counts as failed.
constexpr int kReplaceAttempts = 10;
constexpr long kReplacePauseMs = 10;

struct CounterField
{
    const char* name;
    const char* type;
    const char* help;
    // The member pointer lets one loop read a different count for each row. Only 64-bit unsigned
    // members fit, so the signed times and the duration are written separately in
    // ModuleMetricsText.
    std::uint64_t TaskMetrics::*field;
};

const CounterField kCounters[] = {
    {"harvex_lines_read_total", "counter", "Lines read from the task's files.", &TaskMetrics::linesRead},
    {"harvex_records_written_total", "counter", "Records the channel took.", &TaskMetrics::recordsWritten},
    {"harvex_lines_not_uploaded_total", "counter", "Lines not uploaded: fewer than 14 fields.",
     &TaskMetrics::linesRejected},
    {"harvex_lines_split_overrun_total", "counter", "Lines skipped: the split passed the end of the line.",
     &TaskMetrics::linesOverrun},
    {"harvex_lines_too_large_total", "counter", "Lines skipped: the record would be too large, or memory ran out.",
     &TaskMetrics::linesTooLarge},
    {"harvex_bytes_read_total", "counter", "Bytes of the lines read, line ends included.", &TaskMetrics::bytesRead},
    {"harvex_passes_total", "counter", "Collection passes run.", &TaskMetrics::passes},
    {"harvex_bytes_unread", "gauge", "Bytes left to read in the file being written and the finished files.",
     &TaskMetrics::bytesUnread},
    {"harvex_files_waiting", "gauge", "Finished files copied or owed a copy, not yet read.",
     &TaskMetrics::filesWaiting},
};

}  // namespace

std::string ModuleMetricsText(const std::map<std::string, TaskMetrics>& tasks, std::int64_t writtenAt)
{
    CPrometheusText text;
    // Families are the outer loop and tasks the inner one because the Prometheus text format wants
    // all samples of a metric in one group after its header.
    for (const CounterField& counter : kCounters)
    {
        text.Family(counter.name, counter.type, counter.help);
        for (const auto& task : tasks)
            text.Sample(counter.name, {{"task", task.first}}, task.second.*counter.field);
    }
    text.Family("harvex_held", "gauge", "1 while the task is held back, with the reason.");
    for (const auto& task : tasks)
    {
        // A task gets one sample either way. When a hold begins, the series with the empty reason
        // gives way to one that names the reason.
        if (!task.second.heldReason.empty())
            text.Sample("harvex_held", {{"task", task.first}, {"reason", task.second.heldReason}}, std::uint64_t{1});
        else
            text.Sample("harvex_held", {{"task", task.first}, {"reason", ""}}, std::uint64_t{0});
    }
    text.Family("harvex_held_since_seconds", "gauge", "When the hold began, seconds since 1970 (0: not held back).");
    for (const auto& task : tasks)
        text.Sample("harvex_held_since_seconds", {{"task", task.first}}, task.second.heldSince);
    text.Family("harvex_last_pass_time_seconds", "gauge", "When the last pass ended, seconds since 1970.");
    for (const auto& task : tasks)
        text.Sample("harvex_last_pass_time_seconds", {{"task", task.first}}, task.second.lastPassTime);
    text.Family("harvex_last_pass_duration_seconds", "gauge", "How long the last pass took.");
    for (const auto& task : tasks)
        text.Sample("harvex_last_pass_duration_seconds", {{"task", task.first}}, task.second.lastPassSeconds);
    text.Family("harvex_metrics_time_seconds", "gauge", "When this file was written, seconds since 1970.");
    text.Sample("harvex_metrics_time_seconds", {}, writtenAt);
    return text.Text();
}

std::string ModuleMetricsPath(const std::string& hostDirectory)
{
    return hostDirectory + "\\metrics\\harvex.prom";
}

bool WriteModuleMetrics(const std::string& hostDirectory, std::string& failure)
{
    const std::string path = ModuleMetricsPath(hostDirectory);
    const std::string partial = path + ".tmp";
    try
    {
        CreateDirectories(hostDirectory + "\\metrics\\");
        const std::string text = ModuleMetricsText(CTaskMetricsBoard::Instance().Snapshot(),
                                                   static_cast<std::int64_t>(std::time(nullptr)));
        {
            Poco::FileOutputStream out(NativePath(partial));
            out << text;
            // Closed before the check, so that an error in flushing the last buffered bytes is
            // seen too. The inner block also ends the stream before the rename, which Windows can
            // refuse for an open file.
            out.close();
            if (!out.good())
                throw Poco::WriteFileException(partial);
        }
        // Where a file open by a reader cannot be replaced (Windows), a reader of the moment
        // keeps it only briefly: try again a few times before the write counts as failed.
        for (int attempt = 1;; ++attempt)
        {
            try
            {
                Poco::File(NativePath(partial)).renameTo(NativePath(path));
                return true;
            }
            catch (const Poco::FileException&)
            {
                // The last failure is thrown on to the outer handlers, which put its text in
                // `failure`.
                if (attempt == kReplaceAttempts)
                    throw;
            }
            Poco::Thread::sleep(kReplacePauseMs);
        }
    }
    catch (const Poco::Exception& error)
    {
        failure = error.displayText();
    }
    catch (const std::exception& error)
    {
        failure = error.what();
    }
    return false;
}

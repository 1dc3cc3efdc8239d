#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

// What one task's collector has done since it started. The collector thread owns the counts
// it adds to line by line; it hands a copy to the board once per pass, so the line loop takes
// no lock and makes no system call for them.
struct TaskMetrics
{
    std::uint64_t linesRead = 0;       // every line taken from a file, whatever became of it
    std::uint64_t recordsWritten = 0;  // records the channel's "write" took
    std::uint64_t linesRejected = 0;   // fewer than 14 fields: not uploaded
    std::uint64_t linesOverrun = 0;    // the split passed the end of the line
    std::uint64_t linesTooLarge = 0;   // the record would pass its bound, or memory ran out
    std::uint64_t bytesRead = 0;       // bytes of those lines, line ends included
    std::uint64_t bytesUnread = 0;     // at the end of the last pass: left in the files to read
    std::uint64_t filesWaiting = 0;    // at the end of the last pass: finished files not yet read
    std::uint64_t passes = 0;
    std::string heldReason;            // empty while the task is not held back
    std::int64_t heldSince = 0;        // seconds since 1970, UTC
    std::int64_t lastPassTime = 0;     // end of the last pass, seconds since 1970, UTC
    double lastPassSeconds = 0;        // how long the last pass took
};

// The figures of every running task, as last published by their collectors.
class CTaskMetricsBoard
{
public:
    static CTaskMetricsBoard& Instance();

    // Replaces the task's figures; `owner` tells two collectors of one record type apart.
    void Publish(const void* owner, const std::string& task, const TaskMetrics& metrics);
    // Drops the task's figures when `owner` published them.
    void Remove(const void* owner, const std::string& task);
    // Drops every task's figures (a new policy replaces the tasks). A collector that has ended
    // keeps its last figures here until then, so the file written at stop holds them.
    void Clear();
    std::map<std::string, TaskMetrics> Snapshot() const;

private:
    struct Entry
    {
        const void* owner;
        TaskMetrics metrics;
    };
    // Held for a copy of a few entries, once a pass per task: a spin lock that yields, rather
    // than a mutex, so that the collectors' threads (not the thread library's own) never call
    // into the thread library for it, whose first call from such a thread makes what it keeps
    // per thread (on Windows a handle and an event), at whatever moment two passes end together.
    class CSpinLock
    {
    public:
        explicit CSpinLock(std::atomic_flag& flag);
        ~CSpinLock() { m_flag.clear(std::memory_order_release); }
        CSpinLock(const CSpinLock&) = delete;
        CSpinLock& operator=(const CSpinLock&) = delete;

    private:
        std::atomic_flag& m_flag;
    };
    mutable std::atomic_flag m_bEntriesLocked = ATOMIC_FLAG_INIT;
    std::map<std::string, Entry> m_mapEntries;
};

// The text of <host>/metrics/harvex.prom for these figures, written at `writtenAt` (seconds
// since 1970; harvex-status takes rates between two files by it).
std::string ModuleMetricsText(const std::map<std::string, TaskMetrics>& tasks, std::int64_t writtenAt);

// <host>\metrics\harvex.prom.
std::string ModuleMetricsPath(const std::string& hostDirectory);

// Writes the board's figures to ModuleMetricsPath, replacing the file whole (a temporary file
// in the same folder renamed over it), so a reader sees the old file or the new one. False,
// with the reason in `failure`, when it could not; the old file then stays.
bool WriteModuleMetrics(const std::string& hostDirectory, std::string& failure);

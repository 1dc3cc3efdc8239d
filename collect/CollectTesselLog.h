#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include "collect/BaseThread.h"
#include "collect/RecordBuilder.h"
#include "collect/RecordWriter.h"
#include "collect/TaskMetrics.h"
#include "collect/TaskState.h"
#include "collect/UrlEncoder.h"
#include "platform/ReadOnlyFile.h"

enum class EntryKind;

// How the read of one file ended.
enum class ReadEnd
{
    Finished,  // read to its end
    Stopped,   // a stop was asked for
    Held,      // the channel refused a record, or the file waits for its predecessor: the cursor
               // stands on the first line not delivered
    Failed,    // the file could not be read
};

// Points of a pass where a test may act, as a product may at any moment.
enum class PassPhase
{
    BeforeCopy,         // the pass begins
    AfterCopy,          // finished files copied, the data directory not yet read
    BeforeWritingFile,  // the data directory read, the file being written not yet opened
    WritingFileOpened,  // the file being written opened, nothing read yet
    Checkpoint,         // a cursor saved after 1000 accepted lines
};

// Why a task does not deliver what its product wrote.
enum class HoldReason
{
    None,
    WriteRefused,     // the channel's "write" refuses records
    RotatedFileAwaited,  // the file being written is new; the old one's tail is not copied yet
};

// The collector of one task: its settings, its thread and the collection cycle.
class CCollectTesselLog : public CBaseThread, public Poco::Runnable
{
public:
    // Records go to the collectors' channel.
    CCollectTesselLog();
    // Records go to `writer`, which must outlive the collector.
    explicit CCollectTesselLog(IRecordWriter& writer);
    ~CCollectTesselLog() override;
    CCollectTesselLog(const CCollectTesselLog&) = delete;
    CCollectTesselLog& operator=(const CCollectTesselLog&) = delete;

    // --- lifecycle (CollectThread.cpp) ---
    // Copies the task's settings; never throws.
    void refreshPolicy(const LogTaskConfig& task) override;
    // Starts the thread; raises Poco's exception when it cannot.
    void start();
    // Signals the stop event; the thread leaves its cycle at its next check.
    void notifyStop() override;
    // Waits at most 30 ms for the thread and logs "thread stop result :" with the outcome.
    void stop();
    // Waits for the thread to end, at most `timeoutMs` (negative: without limit). True when it
    // has ended or never started.
    bool WaitForEnd(long timeoutMs);
    void run() override;
    void CollectLogAndUpdate();

    // --- the cycle (CollectCycle.cpp) ---
    void ReadDataFunc();
    // Reads the files left in the data directory by an earlier run; false when it could not
    // (the next pass tries again).
    bool CatchUpDataDir();
    // One collection pass: catch up while that has not been done, move finished files, read
    // the data directory, read the file being written.
    void CollectPass();
    // Why the last pass did not deliver everything; HoldReason::None when it did.
    HoldReason Held() const { return m_eHeld; }
    // What the collector has done since it started, as of its last pass (TaskMetrics.cpp writes
    // the board's copy to the metrics file).
    const TaskMetrics& Metrics() const { return m_objMetrics; }

    // --- records (ReportRecord.cpp; the forms in RecordBuilder.h) ---
    // Splits at the separator; true with 14 fields or more. Raises std::out_of_range when the
    // advance after a separator passes the end of the line.
    bool SplitLineToFields(const std::string& line, std::vector<std::string>& fields);
    // The record of fields split by SplitLineToFields.
    std::string BuildReportRecord(const std::vector<std::string>& fields);
    // Splits the line and, when it is accepted, builds its record with the task's record
    // builder; `record` views it until the next call. `readable` bytes past the end of the line
    // may be read (not used). Skipped, with the buffers as they were, when the record could
    // pass kMaxRecordBytes or an allocation failed; never throws std::bad_alloc.
    SplitOutcome BuildUploadRecord(std::string_view line, std::size_t readable, std::string_view& record);
    // The upload step for one line: BuildUploadRecord, and the record handed to the writer
    // (nothing is handed on unless Accepted); Refused when the writer did not take it.
    SplitOutcome UploadLine(std::string_view line, std::size_t readable = 0);
    // The builder chosen for the task's settings (tests and benchmarks look at it).
    CRecordBuilder& RecordBuilder() { return *m_pRecordBuilder; }
    const CRecordBuilder& RecordBuilder() const { return *m_pRecordBuilder; }

    // --- changed files (ChangedFiles.cpp) ---
    // The finished files to hand on since the stored mark (GetLogDirFilesSince with it).
    void GetChangedFiles(std::vector<std::string>& list);
    // Appends the finished files newer than `since` (or at it and not yet handed on) and, for
    // all its "Get", saves what it hands on: the copies owed ("pending"), the new mark
    // ("modified") and the names at it ("modifiednames"), in one save before any copy is made.
    void GetLogDirFilesSince(std::vector<std::string>& list, std::int32_t since);
    // Appends the data-directory files written after `since`, one per coarse timestamp, oldest first.
    void GetDataDirFilesSince(std::vector<std::string>& list, std::int32_t since);
    // True when `name` in the log directory is a regular file of its own. A link there (whatever
    // it points to), a directory, FIFO, device or socket is neither copied nor read: false, and
    // PassOverLogEntry logs it. A missing entry gives false without a word.
    bool IsRegularLogEntry(const std::string& name);
    // Logs that an entry of the log directory is passed over, once per name for the life of
    // the collector: the product's folder is searched every pass.
    void PassOverLogEntry(const std::string& name, EntryKind kind);

    // --- read cursor (ReadCursor.cpp) ---
    // The last cursor (name and position; the three-value form also the read time), kept in
    // memory and saved to the task's key; a store that refuses is logged once per spell.
    void SaveFileAndCursor(const std::string& name, std::uint64_t position);
    void SaveFileAndCursor(const std::string& name, std::uint64_t position, std::int32_t readTime);
    // True when a last cursor exists and its file is there; the three-value form only when it
    // stands on the file being written.
    bool FindFileAndCursor(std::string& name, std::uint64_t& position);
    bool FindFileAndCursor(std::string& name, std::uint64_t& position, std::int32_t& readTime);
    // The cursor of the file being written: its own, or in a key of an earlier version the
    // last cursor when that names the file being written. `present` false when there is none.
    WritingCursor FindWritingCursor();
    // The task's stored state (tests and tools look at it).
    CTaskState& TaskState() { return m_objState; }

    // --- reading and moving (LogFileReader.cpp) ---
    // Copies (not moves: the product's files stay) the finished log files into the data directory.
    void MoveLogFileToDataDir();
    ReadEnd ReadCurrentWritingFile();
    ReadEnd ReadDataDirFile(const std::string& name, std::uint64_t position);

    // --- paths ---
    std::string LogDirectory() const;   // host + "\log\" + FileName + "\"
    std::string DataDirectory() const;  // host + FilePath
    std::string RegistryKeyName() const;

    const std::vector<std::string>& IndexList() const { return m_vecIndex; }
    const std::vector<long>& IndexPositions() const { return m_vecIndexPos; }
    bool IsEnabled() const { return m_bEnable != 0; }
    const std::string& ReportDataType() const { return m_strReportDataType; }

    // Whether tasks whose columns take fields in the order of the line have their records
    // encoded in one pass over the line where the processor allows (the default), or run by
    // run like other tasks; both give the same bytes (tests and benchmarks compare them). The
    // record builder is chosen again.
    void SetWholeLinePath(bool preferred);

    // Shortens the wait between passes (tests); the default is 6000 ms.
    void SetPassIntervalForTesting(long milliseconds) { m_nPassIntervalMs = milliseconds; }
    // Called at each point of a pass (tests that place a product's action anywhere in a pass).
    void SetPhaseHookForTesting(std::function<void(PassPhase)> hook) { m_fnPhaseHook = std::move(hook); }
    // Makes every growth of the record buffer to more than `bytes` fail as an exhausted heap
    // would (tests: a real failure cannot be had on demand, nor under the address checker).
    void SetRecordMemoryLimitForTesting(std::size_t bytes);

private:
    // The data directory's files in the order they are read, with where each begins; false
    // when a file was not read to its end (the pass stops there).
    bool DrainDataDir();
    // The data files this task made (its pattern); others are logged once and left alone.
    std::vector<std::string> OwnDataFiles(const std::string& dataDirectory);
    // The data file holding the rest of the file being written at `writing`; empty when none.
    std::string FindContinuation(const std::vector<std::string>& names, const std::string& skipped,
                                 const WritingCursor& writing);
    // True when the log directory holds a finished file that a pass will still copy: a file
    // being written that is new comes after it.
    bool FinishedFileAwaitsCopy();
    // The cursor of the file being written at `position` of `file`.
    WritingCursor WritingCursorAt(CReadOnlyFile& file, std::uint64_t position, std::int32_t readTime) const;
    // Logs when a hold begins and ends, and keeps the hold file that harvex-status reads.
    void UpdateHold(HoldReason reason);
    // Measures what is left to read and hands the figures to the board (end of every pass).
    void PublishMetrics(double passSeconds);

    void ReachPhase(PassPhase phase)
    {
        if (m_fnPhaseHook)
            m_fnPhaseHook(phase);
    }

    // True once notifyStop has been called. Asked every 1000 lines: a flag, because a zero wait
    // on the event sleeps for the timer's slack (about 50 us) each time.
    bool StopRequested() const { return m_bStopRequested.load(std::memory_order_acquire); }

    // Chooses the record builder for the task's settings and the processor; the old one stays
    // when the new one cannot be had.
    void ChooseRecordBuilder();

    Poco::Event m_hStopEvent;  // wakes the waits between passes and in the reader's pauses
    std::atomic<bool> m_bStopRequested{false};
    int m_bEnable = 0;
    std::int32_t m_nMobileSize = 0;
    std::string m_strRegistryLocation;
    std::string m_strFileName;
    std::string m_strFilePath;
    std::string m_strLogName;
    std::string m_strReportDataType;
    std::string m_strSplitRule;
    std::string m_strIndex;
    std::string m_strMatchRule;
    std::vector<std::string> m_vecIndex;
    std::vector<long> m_vecIndexPos;  // m_vecIndex converted once, as atoi reads each entry
    Poco::Thread m_thread;

    bool m_bStarted = false;
    bool m_bJoined = false;
    long m_nPassIntervalMs = 6000;

    std::function<void(PassPhase)> m_fnPhaseHook;
    CTaskState m_objState;
    bool m_bCaughtUp = false;
    HoldReason m_eHeld = HoldReason::None;
    HoldReason m_ePassHold = HoldReason::None;  // set by the readers during a pass
    std::int64_t m_nHeldSince = 0;
    unsigned m_nHeldPasses = 0;
    bool m_bStoreFailingShown = false;
    bool m_bHoldFileCurrent = true;  // the hold file says what holds the task back now
    std::set<std::string> m_setForeignReported;  // data-directory names already logged as foreign
    TaskMetrics m_objMetrics;  // this thread's own; the board gets a copy once per pass
    // What the pass itself learnt of what is left, so that the figures cost no more calls:
    // bytes of the file being written after the read (kUnknownBytes: not read this pass), and
    // whether the data directory was drained.
    static constexpr std::uint64_t kUnknownBytes = UINT64_MAX;
    std::uint64_t m_nPassWritingUnread = kUnknownBytes;
    bool m_bPassDrained = false;

    IRecordWriter& m_objRecordWriter;
    std::unique_ptr<CRecordBuilder> m_pRecordBuilder;
    bool m_bWholeLinePreferred = true;

    // Names of the log directory already logged as passed over, and whether the bound on them
    // was reached (a product could otherwise grow the set, and the log, without end).
    std::set<std::string> m_setPassedOverNames;
    bool m_bPassedOverNamesFull = false;
    std::size_t m_nRecordMemoryLimit = SIZE_MAX;  // applied to each builder chosen
};


// The coarse timestamp of a last-write time (seconds since 1970 UTC): every year 365 days,
// every month 30, signed 32-bit with wrap-around.
std::int32_t CoarseTimestamp(std::int64_t lastWriteUtc);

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
#include "collect/FieldView.h"
#include "collect/TaskState.h"
#include "platform/ReadOnlyFile.h"
#include "collect/UrlEncoder.h"
#include "collect/WholeLineEncoder.h"

enum class EntryKind;

// How the split judged a line.
enum class SplitOutcome
{
    Accepted,  // 14 fields or more: a record is built
    Rejected,  // too few fields
    Overrun,   // the advance after a separator passed the end of the line: no record
    Refused,   // accepted, but the channel's "write" refused the record: not delivered
    Skipped,   // the record could pass MAX_RECORD_BYTES, or memory for it ran out: no record
};

// The most a record may take while it is built (record type, a separator per column, three
// bytes per selected byte of the line): a line whose record could need more is skipped, so
// that an Index that takes one long field many times cannot make a record of gigabytes.
constexpr std::size_t MAX_RECORD_BYTES = 64u << 20;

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
    CCollectTesselLog();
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

    // --- records (ReportRecord.cpp) ---
    // Splits at the separator; true with 14 fields or more. Raises std::out_of_range when the
    // advance after a separator passes the end of the line.
    bool SplitLineToFields(const std::string& line, std::vector<std::string>& fields);
    std::string BuildReportRecord(const std::vector<std::string>& fields);
    // The same rules over views into the line, without copying it.
    // `readable` bytes past the end of the line may be read (not used), so that the split can
    // look at whole blocks.
    SplitOutcome SplitLine(std::string_view line, std::vector<FieldView>& fields, std::size_t readable = 0) const;
    // Bytes of the line up to `readableEnd` may be read past a field (null: only each field's
    // own), so that the encoder can look at whole blocks.
    void AppendReportRecord(const std::vector<FieldView>& fields, std::string& record,
                            const char* readableEnd = nullptr) const;
    // Splits the line and, when it is accepted, builds its record in the collector's reused
    // buffer; `record` views it until the next call. `readable` as for SplitLine. Skipped, with
    // the buffers as they were, when the record could pass MAX_RECORD_BYTES or an allocation
    // failed; never throws std::bad_alloc.
    SplitOutcome BuildUploadRecord(std::string_view line, std::size_t readable, std::string_view& record);
    // The upload step for one line: BuildUploadRecord, and the record handed to the channel
    // (nothing is handed on unless Accepted); Refused when the channel did not take it.
    SplitOutcome UploadLine(std::string_view line, std::size_t readable = 0);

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
    CTaskState& TaskState() { return m_state; }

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
    // run like other tasks; both give the same bytes (tests and benchmarks compare them).
    void SetWholeLinePath(bool preferred) { m_bWholeLinePreferred = preferred; }

    // Shortens the wait between passes (tests); the default is 6000 ms.
    void SetPassIntervalForTesting(long milliseconds) { m_nPassIntervalMs = milliseconds; }
    // Called at each point of a pass (tests that place a product's action anywhere in a pass).
    void SetPhaseHookForTesting(std::function<void(PassPhase)> hook) { m_fnPhaseHook = std::move(hook); }
    // Makes every growth of the record buffer to more than `bytes` fail as an exhausted heap
    // would (tests: a real failure cannot be had on demand, nor under the address checker).
    void SetRecordMemoryLimitForTesting(std::size_t bytes) { m_nRecordMemoryLimit = bytes; }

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

    void ReachPhase(PassPhase phase)
    {
        if (m_fnPhaseHook)
            m_fnPhaseHook(phase);
    }

    // True once notifyStop has been called. Asked every 1000 lines: a flag, because a zero wait
    // on the event sleeps for the timer's slack (about 50 us) each time.
    bool StopRequested() const { return m_bStopRequested.load(std::memory_order_acquire); }

    // Groups the record's columns into runs of fields that lie side by side in the line.
    void PlanColumnRuns();
    // The usual task, a one-byte separator and an advance of one, takes the run path: the
    // separators' offsets are found in one pass and each run of fields is encoded at once.
    bool TakesRunPath() const { return m_strSplitRule.size() == 1 && m_nMobileSize == 1; }
    // Offsets of the line's separators into m_vecSeparatorBuf; returns their count.
    std::size_t FindSeparators(std::string_view line, std::size_t readable);
    // Writes the record of a line whose separators FindSeparators found; returns its end.
    char* WriteRunRecord(std::string_view line, std::size_t separators, std::size_t readable, char* out) const;
    // BuildUploadRecord without its handler for failed allocations.
    SplitOutcome BuildRecordOfLine(std::string_view line, std::size_t readable, std::string_view& record);
    // Whether the room the whole-line and run paths take for a line of `length` bytes (three
    // bytes per byte of it) stays within MAX_RECORD_BYTES.
    bool FitsFastPaths(std::size_t length) const;
    // The record buffer with at least `room` bytes, or null when `room` passes
    // MAX_RECORD_BYTES. Raises std::bad_alloc when it cannot grow, and is then as it was.
    char* RecordBuffer(std::size_t room);
    // The field a record column takes, or null for an Index position that names none.
    const FieldView* SelectedField(const std::vector<FieldView>& fields, std::size_t column) const;
    // The bytes WriteReportRecord may write for these fields at most.
    std::size_t ReportRecordRoom(const std::vector<FieldView>& fields) const;
    // Writes the record at `out` and returns its end. The bytes of the line up to `readableEnd`
    // may be read past a field (null: only each field's own). `columns` is scratch space.
    char* WriteReportRecord(const std::vector<FieldView>& fields, char* out, const char* readableEnd,
                            std::vector<const FieldView*>& columns) const;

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
    CTaskState m_state;
    bool m_bCaughtUp = false;
    HoldReason m_eHeld = HoldReason::None;
    HoldReason m_ePassHold = HoldReason::None;  // set by the readers during a pass
    std::int64_t m_nHeldSince = 0;
    unsigned m_nHeldPasses = 0;
    bool m_bStoreFailingShown = false;
    std::set<std::string> m_setForeignReported;  // data-directory names already logged as foreign

    // Reused by the upload step of this collector's thread.
    std::vector<FieldView> m_vecFieldBuf;
    std::vector<const FieldView*> m_vecColumnBuf;
    std::vector<std::uint32_t> m_vecSeparatorBuf;

    // Columns in runs of Index positions that follow each other (all fields: one run to the
    // last field, `last` < 0); set by refreshPolicy.
    struct ColumnRun
    {
        long first = 0;
        long last = 0;
    };
    std::vector<ColumnRun> m_vecColumnRuns;
    bool m_bColumnsDistinct = true;  // no field feeds more than one column
    UrlEncodeTable m_runTable{};
    // Columns that take fields in the order of the line (or every field), planned for the
    // whole-line encoder; set by refreshPolicy.
    FieldSelection m_fieldSelection;
    bool m_bWholeLine = false;  // the usual task, with columns planned so
    bool m_bWholeLinePreferred = true;
    std::unique_ptr<char[]> m_pRecordBuf;
    std::size_t m_nRecordBufSize = 0;

    // Names of the log directory already logged as passed over, and whether the bound on them
    // was reached (a product could otherwise grow the set, and the log, without end).
    std::set<std::string> m_setPassedOverNames;
    bool m_bPassedOverNamesFull = false;
    std::size_t m_nRecordMemoryLimit = SIZE_MAX;
};

// Percent-encoding of every byte except ASCII letters and digits, upper-case hex.
std::string UrlEncode(const std::string& text);
// Appends the encoding of `text` to `out`, leaving out double quotes when `dropQuotes`.
void AppendUrlEncoded(std::string& out, std::string_view text, bool dropQuotes);

// The coarse timestamp of a last-write time (seconds since 1970 UTC): every year 365 days,
// every month 30, signed 32-bit with wrap-around.
std::int32_t CoarseTimestamp(std::int64_t lastWriteUtc);

#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include "collect/BaseThread.h"

// One field of a split line: a view into the line, and whether every double quote in it is
// to be dropped (fields before the last separator lose all their quotes).
struct FieldView
{
    std::string_view text;
    bool dropQuotes = false;
};

// How the split judged a line.
enum class SplitOutcome
{
    Accepted,  // 14 fields or more: a record is built
    Rejected,  // too few fields
    Overrun,   // the advance after a separator passed the end of the line: no record
};

// The file being written is recognised across passes by its identity and the bytes just
// before the saved position.
struct CursorFingerprint
{
    std::string identity;
    std::uint32_t tailHash = 0;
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
    // Reads the files left in the data directory by an earlier run.
    void CatchUpDataDir();
    // One collection pass: move finished files, read the data directory, read the file being written.
    void CollectPass();

    // --- records (ReportRecord.cpp) ---
    // Splits at the separator; true with 14 fields or more. Raises std::out_of_range when the
    // advance after a separator passes the end of the line.
    bool SplitLineToFields(const std::string& line, std::vector<std::string>& fields);
    std::string BuildReportRecord(const std::vector<std::string>& fields);
    // The same rules over views into the line, without copying it.
    SplitOutcome SplitLine(std::string_view line, std::vector<FieldView>& fields) const;
    void AppendReportRecord(const std::vector<FieldView>& fields, std::string& record) const;
    // The upload step for one line: split, and for an accepted line build the record and hand
    // it to the channel. Uses the collector's own reused buffers.
    SplitOutcome UploadLine(std::string_view line);

    // --- changed files (ChangedFiles.cpp) ---
    void GetChangedFiles(std::vector<std::string>& list);
    void GetLogDirFilesSince(std::vector<std::string>& list, std::int32_t since);
    void GetDataDirFilesSince(std::vector<std::string>& list, std::int32_t since);

    // --- read cursor (ReadCursor.cpp) ---
    void SaveFileAndCursor(const std::string& name, std::uint64_t position);
    void SaveFileAndCursor(const std::string& name, std::uint64_t position, std::int32_t readTime,
                           const CursorFingerprint* fingerprint = nullptr);
    bool FindFileAndCursor(std::string& name, std::uint64_t& position);
    bool FindFileAndCursor(std::string& name, std::uint64_t& position, std::int32_t& readTime);
    // The fingerprint saved with the cursor of the file being written; false when there is none.
    bool FindCursorFingerprint(CursorFingerprint& fingerprint);

    // --- reading and moving (LogFileReader.cpp) ---
    void MoveLogFileToDataDir();
    void ReadCurrentWritingFile();
    void ReadDataDirFile(const std::string& name, std::uint64_t position);

    // --- paths ---
    std::string LogDirectory() const;   // host + "\log\" + FileName + "\"
    std::string DataDirectory() const;  // host + FilePath
    std::string RegistryKeyName() const;

    const std::vector<std::string>& IndexList() const { return m_vecIndex; }
    bool IsEnabled() const { return m_bEnable != 0; }
    const std::string& ReportDataType() const { return m_strReportDataType; }

    // Shortens the wait between passes (tests); the default is 6000 ms.
    void SetPassIntervalForTesting(long milliseconds) { m_nPassIntervalMs = milliseconds; }

private:
    // True once notifyStop has been called.
    bool StopRequested();

    Poco::Event m_hStopEvent;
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

    // Reused by the upload step of this collector's thread.
    std::vector<FieldView> m_vecFieldBuf;
    std::string m_strRecordBuf;
};

// Percent-encoding of every byte except ASCII letters and digits, upper-case hex.
std::string UrlEncode(const std::string& text);
// Appends the encoding of `text` to `out`, leaving out double quotes when `dropQuotes`.
void AppendUrlEncoded(std::string& out, std::string_view text, bool dropQuotes);

// The coarse timestamp of a last-write time (seconds since 1970 UTC): every year 365 days,
// every month 30, signed 32-bit with wrap-around.
std::int32_t CoarseTimestamp(std::int64_t lastWriteUtc);

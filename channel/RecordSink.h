#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "channel/SpoolConfig.h"
#include "channel/SpoolFiles.h"

#include "platform/ChannelFile.h"
#include "platform/FileMapping.h"

// One append-only file of lines, written in one of two ways. Either way one line is written at a
// time, so lines from many threads never interleave, each is in the system's cache of the file
// when AppendLine returns (a crash of the process loses no line that AppendLine accepted), and a
// line that cannot be written whole is refused and leaves nothing of itself in the file.
//
// Mapped (records.log by default): each line is copied into a shared mapping of the file, so a
// line costs a copy instead of a system call. The file is sized ahead of its lines in steps
// (allocated, so that a full disk refuses lines instead of faulting; near a full disk, by just
// what the next line needs) and the bytes past the last line read as NUL until lines fill them.
// "<path>.length" holds the length of the accepted lines (8 bytes, in the machine's byte order);
// readers of a running file read up to it, or stop at the first NUL (no record holds one).
// Closing the sink cuts the file to that length and removes "<path>.length"; after a crash the
// next open of the sink does both, so the file again ends at its last accepted line. A file
// someone else cuts short while it is mapped is noticed at the next line (the copy into the
// pages that went with it is abandoned, see CFileMapping::CopyLine), logged, and reopened at
// its new end.
//
// Write: each line goes to the system in a single write at the end of the file. A line the
// file system takes only in part (full disk, size limit, I/O error) is cut off again and
// refused. A file found ending in part of a line (its writer died in the middle of it) is cut
// back to its last whole line when it is opened, in either way.
//
// As a spool (SetSpool, Mapped or Write): before a line would take the file past the file size,
// the file is renamed to "<path>.<n>" (SpoolFiles.h) and a new one begun, so a line is never
// split between files. Before the files together would pass the total size, the oldest rotated
// file goes if it is forwarded whole; one that is not is kept and the line refused ("block"), or
// removed and counted ("drop_oldest"). At least every kCheckInterval while lines come, the sink
// looks whether the file at the path is still its own (someone renamed or deleted it: it opens a
// new one, and logs so) and reads the rotated files' sizes again; a file cut by someone else is
// noticed at the next line and logged.
//
// Counted: lines are counted and dropped; nothing is written to the file itself.
// "<path>.count" holds the number of lines accepted and their bytes without the "\n" (two
// 8-byte numbers in the machine's byte order), updated as each line is accepted. It measures
// what the lines cost their writer when the output costs next to nothing.
class CRecordSink
{
public:
    enum class Mode { Write, Mapped, Counted };
    // Told one line of text when lines start being refused (with the reason), when they are
    // accepted again (with how many were refused meanwhile), and when a partial line is cut off.
    using Reporter = std::function<void(const std::string&)>;

    // `usual`, unless an environment variable lists the file's name (names separated by ",",
    // e.g. TAVRIX_WRITE=records.log): TAVRIX_WRITE for Write, TAVRIX_MAPPED for Mapped,
    // TAVRIX_COUNTED for Counted.
    CRecordSink(std::string path, Reporter reporter, Mode usual);
    CRecordSink(std::string path, Mode mode, Reporter reporter = Reporter());
    // Closes the file (Mapped: cuts the file to its lines first); no AppendLine may run any
    // more.
    ~CRecordSink();
    CRecordSink(const CRecordSink&) = delete;
    CRecordSink& operator=(const CRecordSink&) = delete;

    // Appends `length` bytes of `data` and one "\n". Opens the file on first use (and again
    // after a failed open). False when `data` is null, or the file cannot be opened or
    // written in full (Mapped: cannot be made large enough); nothing of the line is then left
    // in the file.
    bool AppendLine(const char* data, std::size_t length);

    // Makes the file a spool; call before the first line. Ignored in Counted mode.
    void SetSpool(const SpoolSettings& settings, CSpoolState* state);

    const std::string& Path() const { return m_strPath; }
    static constexpr std::chrono::milliseconds kCheckInterval{250};
    Mode GetMode() const { return m_eMode; }

    // The mode the environment asks for a file of that path, `usual` if none (see the
    // constructor).
    static Mode ModeFromEnvironment(const std::string& path, Mode usual);

private:
    bool OpenWritten(std::string& failure);
    bool WriteWhole(const char* data, std::size_t length, std::string& failure);
    bool CutBack(std::string& failure);
    bool AppendWritten(const char* data, std::size_t length);
    bool AppendMapped(const char* data, std::size_t length);
    bool AppendCounted(std::size_t length);
    bool OpenCounted();
    bool OpenMapped(std::string& failure);
    bool CutPartialLine(std::string& failure);
    bool GrowMapped(std::uint64_t end, std::string& failure);
    bool CopyMapped(const char* data, std::size_t length, std::string& failure);
    // One copy at the end of the lines, the file grown as needed.
    CFileMapping::Copy PlaceMapped(const char* data, std::size_t length, std::string& failure);
    // Someone else may have cut the file short: the system does not say so for the page the cut
    // falls in, whose bytes past the cut stay writable but are no longer the file's.
    bool CheckCut(std::string& failure);
    bool LookAgain(std::string& failure);
    bool RecoverFromCut(std::string& failure);
    std::string SalvageAfterCut(std::uint64_t size);
    // Makes the pages from about `end` on present ahead of the lines that will fill them.
    void Populate(std::uint64_t end);
    // Cuts the file to its lines and closes it.
    void CloseMapped();
    // Lets go of a file someone else cut short, without touching it: the next open finds its
    // lines by "<path>.length".
    void AbandonMapped();
    // The open file, Mapped or Write, opened or closed. Called with m_mtxWrite held.
    bool OpenActive(std::string& failure) { return m_eMode == Mode::Mapped ? OpenMapped(failure) : OpenWritten(failure); }
    void CloseActive();
    // Where the open file's lines end.
    std::uint64_t ActiveEnd() const;
    // Spool: what the file and its rotated files hold, rotation and the bound. Called with
    // m_mtxWrite held.
    void ScanSpool();
    bool CheckSpoolFile(std::string& failure);
    bool KeepSpoolFor(std::uint64_t bytes, std::string& failure);
    bool Rotate(std::string& failure);
    bool RemoveOldest(bool forwarded, std::string& failure);
    void NoteWrittenEnd(std::uint64_t bytes);

    void NoteRefused(const std::string& failure);
    void NoteAccepted()
    {
        if (m_bRefusing.load(std::memory_order_relaxed))
            EndRefusals();
    }
    void EndRefusals();
    void Report(const std::string& message) const;

    std::string m_strPath;
    Mode m_eMode;
    Reporter m_fnReporter;
    CChannelFile m_objFile;
    std::atomic<bool> m_bOpen{false};  // m_objFile is open (Write) or mapped (Mapped)
    std::mutex m_mtxOpen;               // Counted: taken to open
    std::mutex m_mtxWrite;              // Write and Mapped: one line at a time
    std::chrono::steady_clock::time_point m_tpNextCheck{};  // when LookAgain looks again

    // Write only.
    std::int64_t m_nCutPending = -1;    // where a partial line starts that could not be cut off yet
    std::int64_t m_nEndAfter = -1;      // where the file ended after the last line, when known

    // Spool only.
    bool m_bSpool = false;
    SpoolSettings m_objSpool;
    CSpoolState* m_pSpoolState = nullptr;
    bool m_bScanned = false;
    std::uint64_t m_nActiveNumber = 1;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_vecRotated;  // number and size, oldest first
    std::uint64_t m_nRotatedBytes = 0;
    std::uint64_t m_nActiveSize = 0;
    bool m_bRotateFailed = false;

    // Refusals in a row, reported once at their start and once at their end.
    std::atomic<bool> m_bRefusing{false};
    std::mutex m_mtxRefusal;
    std::uint64_t m_nRefused = 0;

    // Mapped only, with m_mtxWrite held.
    CFileMapping m_objMapping;           // the file from offset 0, as far as it may grow
    std::uint64_t* m_pLength = nullptr;  // the mapped "<path>.length"
    CChannelFile m_objLengthFile;
    std::uint64_t m_nStepRetryAt = 0;    // below this size the file grows line by line
    std::uint64_t m_nAllocated = 0;      // the file's size: lines may be copied below it
    std::uint64_t m_nCommitted = 0;      // end of the lines copied
    std::uint64_t m_nReleased = 0;       // the mapping's pages below this are given back
    std::uint64_t m_nPopulated = 0;      // pages below this were made present

    // Counted only: the mapped "<path>.count", lines then bytes.
    std::atomic<std::uint64_t*> m_pCounts{nullptr};
};

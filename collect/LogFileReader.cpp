// Reading and moving log files: the copy of finished files into the data directory, and the
// reads of a data file and of the file being written, line by line from a position.
#include <algorithm>
#include <ctime>

#include <Poco/Exception.h>
#include <Poco/String.h>

#include "CommonUtil/Log.h"
#include "collect/CollectTesselLog.h"
#include "collect/ExceptionLog.h"
#include "collect/LineReader.h"
#include "collect/WritingFileRule.h"
#include "platform/FileSystem.h"
#include "platform/ReadOnlyFile.h"

namespace {

// Accepted lines between two cursor saves.
constexpr unsigned kCheckpointLines = 1000;
// Longest wait on the stop event after a checkpoint of a data file.
constexpr long kStopPauseMs = 100;
// How long the file being written must have been left alone before a last line without
// line end is read as it stands.
constexpr std::int64_t kPartialLineQuietSeconds = 5;

void WarnOverruns(const char* tag, std::uint64_t overruns, const std::string& path)
{
    if (overruns == 0)
        return;
    LogLine(tag,
            "lines skipped because the split passed their end: " + std::to_string(overruns) + ", file: " + path,
            LOG_LEVEL_WARN);
}

void WarnSkipped(const char* tag, std::uint64_t skipped, const std::string& path)
{
    if (skipped == 0)
        return;
    LogLine(tag,
            "lines skipped because their record would pass " + std::to_string(kMaxRecordBytes >> 20) +
                " MiB or memory ran out: " + std::to_string(skipped) + ", file: " + path,
            LOG_LEVEL_WARN);
}

void WarnRejected(const char* tag, std::uint64_t rejected, const std::string& path)
{
    if (rejected == 0)
        return;
    LogLine(tag,
            "lines not uploaded because they have fewer than 14 fields: " + std::to_string(rejected) +
                ", file: " + path,
            LOG_LEVEL_WARN);
}

// What a read loop saw of its lines. Plain counts of the collector's own thread; they are added
// to the task's figures when the read ends, however it ends.
struct LineCounts
{
    LineCounts(TaskMetrics& metrics, const LineReader& reader)
        : metrics(metrics), reader(reader), start(reader.Position())
    {
    }
    ~LineCounts()
    {
        // Where the reader stands, unless a refused line stopped it: that line is read again.
        const std::uint64_t end = heldAt != kNotHeld ? heldAt : reader.Position();
        metrics.linesRead += accepted + rejected + overruns + skipped;
        metrics.recordsWritten += accepted;
        metrics.linesRejected += rejected;
        metrics.linesOverrun += overruns;
        metrics.linesTooLarge += skipped;
        if (end > start)
            metrics.bytesRead += end - start;
    }
    LineCounts(const LineCounts&) = delete;
    LineCounts& operator=(const LineCounts&) = delete;

    static constexpr std::uint64_t kNotHeld = UINT64_MAX;
    TaskMetrics& metrics;
    const LineReader& reader;
    const std::uint64_t start;
    std::uint64_t heldAt = kNotHeld;  // the start of a refused line
    unsigned sinceCheckpoint = 0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t overruns = 0;
    std::uint64_t skipped = 0;

    void Count(SplitOutcome outcome)
    {
        switch (outcome)
        {
        case SplitOutcome::Accepted:
            ++accepted;
            break;
        case SplitOutcome::Rejected:
            ++rejected;
            break;
        case SplitOutcome::Overrun:
            ++overruns;
            break;
        case SplitOutcome::Skipped:
            ++skipped;
            break;
        case SplitOutcome::Refused:
            break;
        }
    }
    void Warn(const char* tag, const std::string& path) const
    {
        WarnRejected(tag, rejected, path);
        WarnOverruns(tag, overruns, path);
        WarnSkipped(tag, skipped, path);
    }
};

// Uploads the reader's lines to the end of the data, a refused record (the cursor is saved on
// its line: Held) or a stop. After every kCheckpointLines accepted lines the cursor is saved and
// `stopAfterCheckpoint` says whether to stop there.
template <typename Upload, typename Save, typename StopAfterCheckpoint>
ReadEnd UploadLines(LineReader& reader, LineCounts& counts, Upload upload, Save save,
                    StopAfterCheckpoint stopAfterCheckpoint)
{
    std::string_view line;
    for (std::uint64_t lineStart = reader.Position(); reader.NextLine(line); lineStart = reader.Position())
    {
        const SplitOutcome outcome = upload(line);
        if (outcome == SplitOutcome::Refused)
        {
            counts.heldAt = lineStart;
            save(lineStart);
            return ReadEnd::Held;
        }
        counts.Count(outcome);
        if (outcome == SplitOutcome::Accepted && ++counts.sinceCheckpoint == kCheckpointLines)
        {
            counts.sinceCheckpoint = 0;
            save(reader.Position());
            if (stopAfterCheckpoint())
                return ReadEnd::Stopped;
        }
    }
    return ReadEnd::Finished;
}

}  // namespace

void CCollectTesselLog::MoveLogFileToDataDir()
{
    try
    {
        std::vector<std::string> list;
        GetChangedFiles(list);

        // Every name handed on is among the copies owed ("pending"), saved before the mark
        // passed it; files whose copy failed before are handed on again with the new ones.
        m_objState.Refresh();
        CopyMark mark = m_objState.Values().mark;
        for (const std::string& name : mark.pending)
        {
            if (std::find(list.begin(), list.end(), name) == list.end())
                list.push_back(name);
        }
        if (list.empty())
            return;
        std::sort(list.begin(), list.end());

        const std::string logDirectory = LogDirectory();
        const std::string dataDirectory = DataDirectory();
        std::vector<std::string> failed;
        if (!IsDirectory(dataDirectory))
            CreateDirectories(dataDirectory);
        for (std::size_t i = 0; i < list.size(); ++i)
        {
            const std::string source = logDirectory + list[i];
            // A finished file the product deleted before it could be copied is gone for good;
            // a link or other odd entry in its place is never copied.
            if (!IsRegularLogEntry(list[i]))
                continue;
            bool copied = false;
            try
            {
                CopyFileKeepingTime(source, dataDirectory + list[i]);
                copied = true;
            }
            COLLECT_CATCH_AND_LOG("MoveLogFileToDataDir")
            if (!copied)
            {
                failed.assign(list.begin() + static_cast<std::ptrdiff_t>(i), list.end());
                break;
            }
        }
        if (failed != mark.pending)
        {
            mark.pending = failed;
            m_objState.SaveMark(mark);
        }
    }
    COLLECT_CATCH_AND_LOG("MoveLogFileToDataDir")
}

WritingCursor CCollectTesselLog::WritingCursorAt(CReadOnlyFile& file, std::uint64_t position,
                                                 std::int32_t readTime) const
{
    WritingCursor writing;
    writing.present = true;
    writing.position = position;
    writing.readTime = readTime;
    if (!FingerprintAt(file, position, writing.fingerprint))
        throw Poco::ReadFileException("cannot read the fingerprint of " + m_strLogName);
    return writing;
}

ReadEnd CCollectTesselLog::ReadCurrentWritingFile()
{
    try
    {
        const WritingCursor saved = FindWritingCursor();
        const std::string path = LogDirectory() + m_strLogName;
        m_nPassWritingUnread = 0;
        if (!IsRegularLogEntry(m_strLogName))
            return ReadEnd::Finished;
        CReadOnlyFile file;
        if (!file.Open(path))
            return ReadEnd::Finished;
        CReadOnlyFile::Status status;
        m_nPassWritingUnread = kUnknownBytes;
        if (!file.GetStatus(status))
            return ReadEnd::Finished;
        const std::int32_t readTime = CoarseTimestamp(status.lastWriteUtc);

        // The file goes on from the cursor only when it holds the text the cursor was saved
        // on; a file replaced, or truncated and written again, is read from its start. A new
        // file waits while a finished file has still to be copied (its predecessor, renamed
        // after this pass copied): the old file's tail arrives before the new file's head.
        std::uint64_t position = 0;
        if (saved.present && ContinuesWriting(file, status.size, saved, m_objState.Values().legacy))
        {
            position = saved.position;
        }
        else if (FinishedFileAwaitsCopy())
        {
            m_ePassHold = HoldReason::RotatedFileAwaited;
            m_nPassWritingUnread = status.size;
            return ReadEnd::Held;
        }

        ReachPhase(PassPhase::WritingFileOpened);
        LineReader reader(file);
        // A product may be in the middle of writing its last line: while the file is still
        // being written to, that part waits for its line end (read as a line of its own it
        // would be cut in two and lost). After a quiet spell it is taken as it stands.
        reader.HoldPartialLine(std::time(nullptr) - status.lastWriteUtc < kPartialLineQuietSeconds);
        if (!reader.Start(position))
            throw Poco::ReadFileException(path);
        // Past its first kFingerprintBytes the head no longer changes: it is hashed once a read.
        ContentHash fullHead;
        bool haveFullHead = false;
        const auto cursorAt = [&](std::uint64_t at) {
            if (haveFullHead && at >= kFingerprintBytes)
            {
                WritingCursor writing;
                writing.present = true;
                writing.position = at;
                writing.readTime = readTime;
                writing.fingerprint.identity = status.identity;
                writing.fingerprint.head = fullHead;
                if (!WindowHash(file, at, writing.fingerprint.window))
                    throw Poco::ReadFileException("cannot read the fingerprint of " + m_strLogName);
                return writing;
            }
            WritingCursor writing = WritingCursorAt(file, at, readTime);
            haveFullHead = writing.fingerprint.head.length == kFingerprintBytes;
            fullHead = writing.fingerprint.head;
            return writing;
        };
        const auto save = [&](std::uint64_t at) { m_objState.SaveWriting(m_strLogName, cursorAt(at)); };

        LineCounts counts(m_objMetrics, reader);
        const ReadEnd end = UploadLines(
            reader, counts, [this](std::string_view line) { return UploadLine(line, LineReader::kReadablePastLine); },
            save, [this] {
                ReachPhase(PassPhase::Checkpoint);
                // Bounded exit: what is left is read after the next start.
                return StopRequested();
            });
        if (end == ReadEnd::Held)
            m_ePassHold = HoldReason::WriteRefused;
        if (end == ReadEnd::Finished)
        {
            // A pass that read nothing usually finds the cursor holding what it would save;
            // writing it again would cost a commit per task and pass while the product is quiet.
            const WritingCursor now = cursorAt(reader.Position());
            const WritingCursor& held = m_objState.Values().writing;
            if (!held.present || held.position != now.position || held.readTime != now.readTime || held.finished ||
                held.fingerprint.head != now.fingerprint.head || held.fingerprint.window != now.fingerprint.window ||
                m_objState.Values().cursor.name != m_strLogName)
                m_objState.SaveWriting(m_strLogName, now);
        }
        counts.Warn("ReadCurrentWritingFile", path);
        // As of the size the read began with; a line end yet to come keeps its line unread.
        const std::uint64_t readTo = end == ReadEnd::Held ? counts.heldAt : reader.Position();
        m_nPassWritingUnread = status.size > readTo ? status.size - readTo : 0;
        if (reader.Failed())
            throw Poco::ReadFileException(path);
        return end;
    }
    COLLECT_CATCH_AND_LOG("ReadCurrentWritingFile")
    return ReadEnd::Failed;
}

ReadEnd CCollectTesselLog::ReadDataDirFile(const std::string& name, std::uint64_t position)
{
    const std::string path = DataDirectory() + name;
    CReadOnlyFile file;
    if (!file.Open(path))
    {
        // Gone or not a plain file any more: nothing of it can be read.
        if (!PathExists(path))
            return ReadEnd::Finished;
        throw Poco::OpenFileException(path);
    }
    CReadOnlyFile::Status status;
    if (!file.GetStatus(status))
        throw Poco::ReadFileException(path);
    ContentHash head;
    const auto save = [&](std::uint64_t at) {
        if (!HeadHash(file, at, head))
            throw Poco::ReadFileException(path);
        m_objState.SaveCursor(name, at, &head);
    };

    LineReader reader(file);
    if (!reader.Start(position))
        throw Poco::ReadFileException(path);
    LineCounts counts(m_objMetrics, reader);
    const ReadEnd read = UploadLines(
        reader, counts, [this](std::string_view line) { return UploadLine(line, LineReader::kReadablePastLine); },
        save, [this] {
            ReachPhase(PassPhase::Checkpoint);
            return m_hStopEvent.tryWait(kStopPauseMs);
        });
    counts.Warn("ReadDataDirFile", path);
    if (read == ReadEnd::Held)
        m_ePassHold = HoldReason::WriteRefused;
    if (read != ReadEnd::Finished)
        return read;
    // Deleting a file that could not be read to its end would lose its rest.
    if (reader.Failed())
    {
        save(reader.Position());
        throw Poco::ReadFileException(path);
    }

    // The rotated copy of the file being written, read to its end: the cursor of the file
    // being written now stands at that end, so the name's next file is known as new, and a
    // second copy of the same file adds nothing.
    const std::uint64_t end = reader.Position();
    const WritingCursor writing = FindWritingCursor();
    if (writing.present && !writing.earlierKey && writing.position > 0 && end >= writing.position &&
        MatchesAt(file, end, writing.fingerprint, writing.position))
    {
        WritingCursor finished = WritingCursorAt(file, end, writing.readTime);
        finished.finished = true;
        finished.fingerprint.identity = writing.fingerprint.identity;
        m_objState.SaveWriting(m_strLogName, finished);
    }
    else
    {
        save(end);
    }
    file.Close();
    RemoveFile(path);
    return ReadEnd::Finished;
}

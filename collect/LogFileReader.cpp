#include <algorithm>
#include <ctime>

#include <Poco/Exception.h>
#include <Poco/String.h>

#include "CommonUtil/Log.h"
#include "collect/CollectTesselLog.h"
#include "collect/ExceptionLog.h"
#include "collect/LineReader.h"
#include "collect/NameList.h"
#include "collect/TailHash.h"
#include "platform/FileSystem.h"
#include "platform/ReadOnlyFile.h"
#include "platform/RegistryKey.h"

namespace {

// Accepted lines between two cursor saves.
constexpr unsigned CHECKPOINT_LINES = 1000;
// Longest wait on the stop event after a checkpoint of a data file.
constexpr long STOP_PAUSE_MS = 100;
// How long the file being written must have been left alone before a last line without
// line end is read as it stands.
constexpr std::int64_t PARTIAL_LINE_QUIET_SECONDS = 5;

void WarnOverruns(const char* tag, unsigned overruns, const std::string& path)
{
    if (overruns == 0)
        return;
    LogLine(tag,
            "lines skipped because the split passed their end: " + std::to_string(overruns) + ", file: " + path,
            LOG_LEVEL_WARN);
}

void WarnSkipped(const char* tag, unsigned skipped, const std::string& path)
{
    if (skipped == 0)
        return;
    LogLine(tag,
            "lines skipped because their record would pass " + std::to_string(MAX_RECORD_BYTES >> 20) +
                " MiB or memory ran out: " + std::to_string(skipped) + ", file: " + path,
            LOG_LEVEL_WARN);
}

}  // namespace

void CCollectTesselLog::MoveLogFileToDataDir()
{
    try
    {
        std::vector<std::string> list;
        GetChangedFiles(list);

        // Files whose copy failed before are handed on again, once, with the new ones.
        std::vector<std::string> pending;
        {
            RegistryKey key(RegistryKeyName(), true);
            if (key.exists(PENDING_COPIES_VALUE))
                pending = SplitNameList(key.getString(PENDING_COPIES_VALUE));
        }
        for (const std::string& name : pending)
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
        // Every name is already among the copies owed ("pending"), written before the mark
        // passed it; what fails here stays owed for a later pass.
        if (!IsDirectory(dataDirectory))
            CreateDirectories(dataDirectory);
        for (std::size_t i = 0; i < list.size(); ++i)
        {
            const std::string source = logDirectory + list[i];
            // A finished file the product deleted before it could be copied is gone for good.
            if (!PathExists(source))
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
        if (failed != pending)
        {
            RegistryKey key(RegistryKeyName(), false);
            if (failed.empty())
                key.deleteValue(PENDING_COPIES_VALUE);
            else
                key.setString(PENDING_COPIES_VALUE, JoinNameList(failed));
        }
    }
    COLLECT_CATCH_AND_LOG("MoveLogFileToDataDir")
}

void CCollectTesselLog::ReadCurrentWritingFile()
{
    try
    {
        std::string name;
        std::uint64_t position = 0;
        if (FindFileAndCursor(name, position) && Poco::icompare(name, m_strLogName) != 0)
            position = 0;

        const std::string path = LogDirectory() + m_strLogName;
        CReadOnlyFile file;
        if (!file.Open(path))
            return;
        CReadOnlyFile::Status status;
        if (!file.GetStatus(status))
            return;
        const std::int32_t readTime = CoarseTimestamp(status.lastWriteUtc);

        // A position the file no longer reaches, or a file that is no longer the one the
        // cursor was saved on, is read from its start: skipping would lose its lines.
        CursorFingerprint saved;
        bool haveSaved = false;
        if (position > status.size)
        {
            position = 0;
        }
        else if (position > 0)
        {
            haveSaved = FindCursorFingerprint(saved);
            if (haveSaved && (saved.identity != status.identity || saved.tailHash != TailHashAt(file, position)))
                position = 0;
        }

        LineReader reader(file);
        // A product may be in the middle of writing its last line: while the file is still
        // being written to, that part waits for its line end (read as a line of its own it
        // would be cut in two and lost). After a quiet spell it is taken as it stands.
        reader.HoldPartialLine(std::time(nullptr) - status.lastWriteUtc < PARTIAL_LINE_QUIET_SECONDS);
        if (!reader.Start(position))
            return;
        auto save = [&](std::uint64_t at) {
            CursorFingerprint fingerprint{status.identity, TailHash(reader.BytesBefore(TAIL_HASH_BYTES))};
            SaveFileAndCursor(m_strLogName, at, readTime, &fingerprint);
        };

        unsigned count = 0;
        unsigned overruns = 0;
        unsigned skipped = 0;
        std::string_view line;
        while (reader.NextLine(line))
        {
            const SplitOutcome outcome = UploadLine(line, LineReader::READABLE_PAST_LINE);
            if (outcome == SplitOutcome::Overrun)
                ++overruns;
            else if (outcome == SplitOutcome::Skipped)
                ++skipped;
            if (outcome == SplitOutcome::Accepted && ++count == CHECKPOINT_LINES)
            {
                count = 0;
                save(reader.Position());
                // Bounded exit: what is left is read after the next start.
                if (StopRequested())
                    break;
            }
        }
        // A pass that read nothing usually finds the cursor holding what it would save; writing
        // it again would cost a commit per task and pass while the product is quiet.
        const auto cursorHolds = [&] {
            std::string storedName;
            std::uint64_t storedPosition = 0;
            std::int32_t storedTime = 0;
            if (!FindFileAndCursor(storedName, storedPosition, storedTime) || storedName != m_strLogName ||
                storedPosition != position || storedTime != readTime)
                return false;
            if (!haveSaved)
                haveSaved = FindCursorFingerprint(saved);
            return haveSaved && saved.identity == status.identity &&
                   saved.tailHash == TailHash(reader.BytesBefore(TAIL_HASH_BYTES));
        };
        if (reader.Position() != position || !cursorHolds())
            save(reader.Position());
        WarnOverruns("ReadCurrentWritingFile", overruns, path);
        WarnSkipped("ReadCurrentWritingFile", skipped, path);
        if (reader.Failed())
            throw Poco::ReadFileException(path);
    }
    COLLECT_CATCH_AND_LOG("ReadCurrentWritingFile")
}

void CCollectTesselLog::ReadDataDirFile(const std::string& name, std::uint64_t position)
{
    const std::string path = DataDirectory() + name;
    std::uint64_t last = position;
    unsigned overruns = 0;
    unsigned skipped = 0;
    {
        CReadOnlyFile file;
        if (file.Open(path))
        {
            LineReader reader(file);
            if (reader.Start(position))
            {
                unsigned count = 0;
                std::string_view line;
                while (reader.NextLine(line))
                {
                    const SplitOutcome outcome = UploadLine(line, LineReader::READABLE_PAST_LINE);
                    if (outcome == SplitOutcome::Overrun)
                        ++overruns;
                    else if (outcome == SplitOutcome::Skipped)
                        ++skipped;
                    if (outcome == SplitOutcome::Accepted && ++count == CHECKPOINT_LINES)
                    {
                        count = 0;
                        last = reader.Position();
                        SaveFileAndCursor(name, last);
                        if (m_hStopEvent.tryWait(STOP_PAUSE_MS))
                        {
                            WarnOverruns("ReadDataDirFile", overruns, path);
                            WarnSkipped("ReadDataDirFile", skipped, path);
                            return;
                        }
                    }
                    last = reader.Position();
                }
            }
            // Deleting a file that could not be read to its end would lose its rest.
            if (reader.Failed())
            {
                SaveFileAndCursor(name, last);
                throw Poco::ReadFileException(path);
            }
        }
    }
    SaveFileAndCursor(name, last);
    WarnOverruns("ReadDataDirFile", overruns, path);
    WarnSkipped("ReadDataDirFile", skipped, path);
    RemoveFile(path);
}

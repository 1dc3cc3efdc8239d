#include <algorithm>

#include <Poco/String.h>

#include "CommonUtil/Log.h"
#include "collect/CollectTesselLog.h"
#include "collect/TailHash.h"
#include "platform/ReadOnlyFile.h"
#include "platform/FileSystem.h"

namespace {

// The data file that goes on where the cursor of the file being written stands: last
// written at or after that read, at least as long as the position, and holding the same
// bytes before it. Empty when no data file is.
std::string FindContinuation(const std::string& dataDirectory, const std::vector<std::string>& names,
                             std::uint64_t position, std::int32_t readTime, std::uint32_t tailHash)
{
    std::string found;
    std::int32_t foundTime = 0;
    for (const std::string& name : names)
    {
        CReadOnlyFile file;
        CReadOnlyFile::Status status;
        if (!file.Open(dataDirectory + name) || !file.GetStatus(status))
            continue;
        const std::int32_t time = CoarseTimestamp(status.lastWriteUtc);
        if (time < readTime || status.size < position || TailHashAt(file, position) != tailHash)
            continue;
        if (found.empty() || time < foundTime)
        {
            found = name;
            foundTime = time;
        }
    }
    return found;
}

void LogPocoFailure(const char* head, const Poco::Exception& error)
{
    LogLine("ReadDataFunc", std::string(head) + error.what() + ", " + error.message(), LOG_LEVEL_ERROR);
}

}  // namespace

void CCollectTesselLog::ReadDataFunc()
{
    try
    {
        CatchUpDataDir();
        for (;;)
        {
            try
            {
                CollectPass();
            }
            catch (const Poco::Exception& error)
            {
                LogPocoFailure("read data error ", error);
            }
            if (m_hStopEvent.tryWait(m_nPassIntervalMs))
                return;
        }
    }
    catch (const Poco::Exception& error)
    {
        LogPocoFailure("exception ", error);
    }
}

void CCollectTesselLog::CatchUpDataDir()
{
    const std::string dataDirectory = DataDirectory();
    if (!IsDirectory(dataDirectory))
    {
        CreateDirectories(dataDirectory);
        return;
    }
    RemovePartialCopies(dataDirectory);
    std::vector<std::string> names = ListRegularFiles(dataDirectory);
    if (names.empty())
        return;
    std::sort(names.begin(), names.end());

    std::string savedName;
    std::uint64_t savedPosition = 0;
    std::size_t first = 0;
    if (FindFileAndCursor(savedName, savedPosition) && Poco::icompare(savedName, names.front()) == 0)
    {
        ReadDataDirFile(names.front(), savedPosition);
        first = 1;
    }
    for (std::size_t i = first; i < names.size(); ++i)
    {
        // After a stop the rest waits for the next start; reading on would move the cursor
        // off a file that a stop cut short.
        if (StopRequested())
            return;
        ReadDataDirFile(names[i], 0);
    }
}

void CCollectTesselLog::CollectPass()
{
    MoveLogFileToDataDir();

    const std::string dataDirectory = DataDirectory();
    if (IsDirectory(dataDirectory))
    {
        std::vector<std::string> names = ListRegularFiles(dataDirectory);
        if (!names.empty())
        {
            // The first data file written after the last read of the file being written is
            // that file under its finished name: it goes on from the saved position.
            std::string resumed;
            std::string savedName;
            std::uint64_t savedPosition = 0;
            std::int32_t savedTime = 0;
            std::sort(names.begin(), names.end());
            if (FindFileAndCursor(savedName, savedPosition, savedTime))
            {
                // With a fingerprint the continuation is known by its bytes, not only by
                // its time: two rotations between passes, or a last write in the second of
                // the read, would otherwise resume the wrong file or none.
                CursorFingerprint fingerprint;
                if (FindCursorFingerprint(fingerprint))
                {
                    resumed = FindContinuation(dataDirectory, names, savedPosition, savedTime, fingerprint.tailHash);
                }
                else
                {
                    std::vector<std::string> changed;
                    GetDataDirFilesSince(changed, savedTime);
                    if (!changed.empty())
                        resumed = changed.front();
                }
                if (!resumed.empty())
                    ReadDataDirFile(resumed, savedPosition);
            }
            for (const std::string& name : names)
            {
                if (StopRequested())
                    return;
                if (!resumed.empty() && name == resumed)
                    continue;
                ReadDataDirFile(name, 0);
            }
        }
    }
    if (StopRequested())
        return;
    ReadCurrentWritingFile();
}

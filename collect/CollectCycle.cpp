#include <algorithm>

#include <Poco/String.h>

#include "CommonUtil/Log.h"
#include "collect/CollectTesselLog.h"
#include "platform/FileSystem.h"

namespace {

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
            if (FindFileAndCursor(savedName, savedPosition, savedTime))
            {
                std::vector<std::string> changed;
                GetDataDirFilesSince(changed, savedTime);
                if (!changed.empty())
                {
                    resumed = changed.front();
                    ReadDataDirFile(resumed, savedPosition);
                }
            }
            std::sort(names.begin(), names.end());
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

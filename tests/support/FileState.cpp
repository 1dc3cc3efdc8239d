/*
 * Reads a file's size and last-write time through Poco, lists a directory's regular files, and
 * waits on the system clock until a given second is over. A Poco exception becomes -1, which
 * WaitPastSecondOf takes as "no last write" and skips its wait.
 */
#include "support/FileState.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <Poco/Exception.h>
#include <Poco/File.h>

#include "support/TestSupport.h"

namespace testsupport {

std::int64_t LastWriteSeconds(const std::string& path)
{
    try
    {
        return static_cast<std::int64_t>(Poco::File(path).getLastModified().epochTime());
    }
    catch (const Poco::Exception&)
    {
        return -1;
    }
}

std::int64_t FileBytes(const std::string& path)
{
    try
    {
        return static_cast<std::int64_t>(Poco::File(path).getSize());
    }
    catch (const Poco::Exception&)
    {
        return -1;
    }
}

std::vector<std::string> FilesIn(const std::string& directory)
{
    std::vector<std::string> names;
    std::error_code error;
    // With an error code, a directory that cannot be opened gives the end iterator instead of an
    // exception, so the loop body never runs and the list stays empty.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
    {
        std::error_code typeError;
        if (entry.is_regular_file(typeError))
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void WaitPastSecond(std::int64_t second)
{
    // File times come from a clock that lags the system clock by up to a tick.
    WaitFor(
        [&] {
            const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
            // For second 100 this holds from 101050 ms on: the start of second 101 plus 50 ms for
            // the lag.
            return nowMs >= (second + 1) * 1000 + 50;
        },
        std::chrono::seconds(5));
}

void WaitPastSecondOf(const std::string& path)
{
    const std::int64_t second = LastWriteSeconds(path);
    if (second >= 0)
        WaitPastSecond(second);
}

}  // namespace testsupport

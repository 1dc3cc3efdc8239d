#include "support/FileState.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <time.h>

#include "support/TestSupport.h"

namespace testsupport {

std::int64_t LastWriteSeconds(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

std::int64_t FileBytes(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<std::int64_t>(info.st_size);
}

std::vector<std::string> FilesIn(const std::string& directory)
{
    std::vector<std::string> names;
    std::error_code error;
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
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            return now.tv_sec > second + 1 || (now.tv_sec == second + 1 && now.tv_nsec >= 50000000);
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

#include "channel/ForwardedOffset.h"

// This library exports its own "write": files get pwrite(2).
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "channel/Syscall.h"

namespace {

// UINT64_MAX has 20 digits; every 19-digit number fits.
constexpr std::size_t kMostDigits = 19;

}  // namespace

std::string ForwardedOffsetPath(const std::string& recordsPath)
{
    return recordsPath + ".forwarded";
}

ForwardedOffsetStatus LoadForwardedOffset(const std::string& path, std::uint64_t& offset, std::string& failure)
{
    offset = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno == ENOENT)
            return ForwardedOffsetStatus::Absent;
        failure = ErrorText(errno);
        return ForwardedOffsetStatus::Unreadable;
    }
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; got > 0 && digits < static_cast<std::size_t>(got) && text[digits] >= '0' && text[digits] <= '9'; ++digits)
        value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    if (got <= 0 || digits == 0 || digits > kMostDigits || text[digits] != '\n')
        return ForwardedOffsetStatus::Invalid;
    offset = value;
    return ForwardedOffsetStatus::Read;
}

bool SaveForwardedOffset(const std::string& path, std::uint64_t offset, std::string& failure)
{
    const std::string temporary = path + ".tmp";
    const std::string text = std::to_string(offset) + "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        failure = ErrorText(errno);
        return false;
    }
    failure.clear();
    const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
    if (written < 0)
        failure = ErrorText(errno);
    else if (static_cast<std::size_t>(written) != text.size())
        failure = "written in part";
    else if (::fsync(fd) != 0)
        failure = ErrorText(errno);
    if (::close(fd) != 0 && failure.empty())
        failure = ErrorText(errno);
    if (failure.empty() && ::rename(temporary.c_str(), path.c_str()) != 0)
        failure = ErrorText(errno);
    return failure.empty();
}

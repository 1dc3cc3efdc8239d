/*
 * Builds what a syslog collector receives: one header from a time stamp and a host name, then a
 * length-prefixed frame for each complete record, repeating that header. The functions keep no
 * state between calls; the results of the host and time functions fit SyslogHeader, whose text
 * AppendSyslogFrames takes.
 */
#include "channel/SyslogFrame.h"

#include <cstdio>
#include <cstring>

#include "channel/UtcTime.h"
#include "platform/TcpSocket.h"

namespace {

// user.info
constexpr std::string_view kPriority = "<14>";
constexpr std::string_view kVersion = "1 ";
constexpr std::string_view kAppAndNilFields = " harvex - - - ";

}  // namespace

std::string SyslogHostName(std::string_view name)
{
    std::string host;
    host.reserve(name.size());
    for (const char c : name)
        host += (c >= 33 && c <= 126) ? c : '-';
    return host.empty() ? "-" : host;
}

std::string LocalSyslogHostName()
{
    std::string name;
    if (!LocalHostName(name))
        return "-";
    return SyslogHostName(name);
}

std::string SyslogTimestamp(const struct timespec& when)
{
    struct tm utc = {};
    // The "-" stays as the result when UtcCalendar fails; otherwise strftime overwrites it.
    char stamp[48] = "-";
    if (UtcCalendar(static_cast<std::int64_t>(when.tv_sec), utc))
    {
        const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
        // The division cuts and does not round, so 999999999 ns gives .999999 and never has to
        // carry into the seconds already printed.
        std::snprintf(stamp + length, sizeof stamp - length, ".%06ldZ", when.tv_nsec / 1000);
    }
    return stamp;
}

std::string SyslogHeader(std::string_view timestamp, std::string_view hostName)
{
    std::string header;
    header.reserve(kPriority.size() + kVersion.size() + timestamp.size() + 1 + hostName.size() +
                   kAppAndNilFields.size());
    header.append(kPriority).append(kVersion).append(timestamp).append(" ").append(hostName).append(kAppAndNilFields);
    return header;
}

std::size_t AppendSyslogFrames(std::string_view header, const char* data, std::size_t size, std::string& frames,
                               std::vector<FrameEnd>& ends)
{
    const std::size_t base = frames.size();
    // An estimate of one record per 64 bytes, with 8 bytes for each count and its space; shorter
    // records only make the string grow again.
    frames.reserve(base + size + (size / 64 + 1) * (header.size() + 8));
    const char* line = data;
    const char* const last = data + size;
    while (line < last)
    {
        const char* newline = static_cast<const char*>(std::memchr(line, '\n', last - line));
        if (newline == nullptr)
            break;
        const std::size_t length = newline - line;
        // The count leaves out itself, its space and the dropped newline: a 50-byte header and a
        // 20-byte record give "70 ".
        frames += std::to_string(header.size() + length);
        frames += ' ';
        frames.append(header);
        frames.append(line, length);
        line = newline + 1;
        // line is already past the newline, so "ab\ncd\n" gives recordEnd 3, then 6.
        ends.push_back({frames.size() - base, static_cast<std::size_t>(line - data)});
    }
    return static_cast<std::size_t>(line - data);
}

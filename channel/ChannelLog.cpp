/*
 * Builds each event as one line in memory and hands it to the sink in a single AppendLine call.
 */
#include "channel/ChannelLog.h"

#include <ctime>

#include "channel/UtcTime.h"

bool CChannelLog::Write(const std::string& message)
{
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    struct tm utc = {};
    // When the conversion fails, the stamp stays empty and the line begins with the space.
    if (UtcCalendar(static_cast<std::int64_t>(now), utc))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

    std::string line = stamp;
    line += ' ';
    line.reserve(line.size() + message.size());
    for (char c : message)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    return m_objFile.AppendLine(line.data(), line.size());
}

#pragma once
// The collector's side of octet-counted syslog ("LEN SP MESSAGE") for the tests' own collectors.
// Only what the channel sends is read; it is trusted to be well formed.
#include <cstddef>
#include <string>
#include <vector>

namespace tavrixtest {

// Takes the whole frames at the start of `stream` off it; the record of each, which is what
// follows the nil fields of its header (the whole message when it has none).
inline std::vector<std::string> TakeSyslogRecords(std::string& stream)
{
    std::vector<std::string> records;
    for (;;)
    {
        const std::size_t space = stream.find(' ');
        if (space == std::string::npos || space == 0 || space > 10)
            break;
        const std::size_t length = std::stoul(stream.substr(0, space));
        if (stream.size() < space + 1 + length)
            break;
        const std::string message = stream.substr(space + 1, length);
        const std::size_t fields = message.find(" harvex - - - ");
        records.push_back(fields == std::string::npos ? message : message.substr(fields + 14));
        stream.erase(0, space + 1 + length);
    }
    return records;
}

}  // namespace tavrixtest

#pragma once
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// RFC 5424 messages in RFC 6587 octet-counting framing, one message per record:
// "LEN SP <14>1 TIMESTAMP HOSTNAME harvex - - - RECORD" (user.info, app-name "harvex",
// no process id, message id or structured data).

// The RFC 5424 HOSTNAME for `name`: every byte outside printable US-ASCII (33 to 126)
// becomes "-"; an empty name is "-".
std::string SyslogHostName(std::string_view name);

// This machine's name as a HOSTNAME (see SyslogHostName); "-" when it cannot be had.
std::string LocalSyslogHostName();

// `when` in RFC 3339, UTC, with microseconds: 2024-05-01T10:00:00.123456Z. "-" (the
// NILVALUE) when the time cannot be converted.
std::string SyslogTimestamp(const struct timespec& when);

// The header every message of one batch shares, up to and with the space before the record.
std::string SyslogHeader(std::string_view timestamp, std::string_view hostName);

// Where one frame ends and where its record (with its newline) ended.
struct FrameEnd
{
    std::size_t frameEnd;   // in the frames text
    std::size_t recordEnd;  // in the records
};

// Appends one frame to `frames` for each newline-ended record in `data` (the record
// without its newline is the message, whatever bytes it holds) and one FrameEnd per frame
// to `ends`, both measured from where `frames` ended before. Bytes after the last newline
// are not a complete record and are left out. Returns the length of `data` framed.
std::size_t AppendSyslogFrames(std::string_view header, const char* data, std::size_t size, std::string& frames,
                               std::vector<FrameEnd>& ends);

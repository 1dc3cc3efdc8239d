#pragma once
// The collector's side of RELP for the tests' own RELP servers: frames taken from what a client
// sent, and answers made. Only what the channel sends is read; it is trusted to be well formed.
#include <string>

namespace relptest {

struct RelpFrame
{
    std::string txnr;
    std::string command;
    std::string data;
};

// Takes the first whole frame of `stream` out of it; false when there is none yet.
inline bool TakeRelpFrame(std::string& stream, RelpFrame& frame)
{
    const std::size_t first = stream.find(' ');
    const std::size_t second = first == std::string::npos ? first : stream.find(' ', first + 1);
    const std::size_t lengthEnd = second == std::string::npos ? second : stream.find_first_of(" \n", second + 1);
    if (lengthEnd == std::string::npos)
        return false;
    const std::size_t length = std::stoul(stream.substr(second + 1, lengthEnd - second - 1));
    const std::size_t dataStart = lengthEnd + (length > 0 ? 1 : 0);
    if (stream.size() < dataStart + length + 1)
        return false;
    frame.txnr = stream.substr(0, first);
    frame.command = stream.substr(first + 1, second - first - 1);
    frame.data = stream.substr(dataStart, length);
    stream.erase(0, dataStart + length + 1);
    return true;
}

inline std::string RelpAnswer(const std::string& txnr, const std::string& data)
{
    return txnr + " rsp " + std::to_string(data.size()) + " " + data + "\n";
}

inline const char* RelpOpenAnswerData()
{
    return "200 OK\nrelp_version=0\ncommands=syslog";
}

// The record in a syslog command's message: what follows the channel's nil fields.
inline std::string RelpRecord(const std::string& message)
{
    const std::size_t fields = message.find(" harvex - - - ");
    return fields == std::string::npos ? message : message.substr(fields + 14);
}

}  // namespace relptest

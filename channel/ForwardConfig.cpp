#include "channel/ForwardConfig.h"

#include <exception>
#include <memory>

#include <json/json.h>

#include "channel/ChannelJson.h"
#include "platform/ChannelFile.h"

namespace {

// A few lines of settings; anything this large is a mistake.
constexpr std::size_t kMaxConfigBytes = 1u << 20;


// False with an empty `error` when there is no file.
bool ReadSmallFile(const std::string& path, std::string& text, std::string& error)
{
    // Never waits: a FIFO put in the file's place cannot hold the caller.
    CChannelFile file;
    switch (file.Open(path, CChannelFile::Access::Read))
    {
    case CChannelFile::OpenResult::Opened:
        break;
    case CChannelFile::OpenResult::Missing:
        return false;
    case CChannelFile::OpenResult::Failed:
        error = "cannot open it: " + LastFileErrorText();
        return false;
    }
    if (!file.IsRegular())
        error = "not a regular file";
    char buffer[4096];
    std::ptrdiff_t got = 0;
    while (error.empty() && text.size() <= kMaxConfigBytes && (got = file.ReadAt(text.size(), buffer, sizeof buffer)) != 0)
    {
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        else
            error = "cannot read it: " + LastFileErrorText();
    }
    file.Close();
    if (error.empty() && text.size() > kMaxConfigBytes)
        error = "larger than 1 MiB";
    return error.empty();
}

ForwardConfigStatus ParseConfig(const std::string& text, ForwardConfig& config, std::string& error)
{
    Json::Value parsed;
    if (!ParseChannelJson(text, parsed, error))
        return ForwardConfigStatus::Invalid;
    // Looked up through const references: a non-const lookup would add the member.
    const Json::Value& root = parsed;
    if (!root.isObject())
    {
        error = "the top level is not an object";
        return ForwardConfigStatus::Invalid;
    }
    if (!root.isMember("forward"))
        return ForwardConfigStatus::Absent;

    const Json::Value& forward = root["forward"];
    if (!forward.isObject())
    {
        error = "\"forward\" is not an object";
        return ForwardConfigStatus::Invalid;
    }
    const Json::Value& host = forward["host"];
    if (!host.isString() || host.asString().empty())
    {
        error = forward.isMember("host") ? "\"host\" is not a non-empty text" : "\"host\" is missing";
        return ForwardConfigStatus::Invalid;
    }
    const Json::Value& port = forward["port"];
    const bool integral = port.type() == Json::intValue || port.type() == Json::uintValue;
    if (!integral || !port.isInt() || port.asInt() < 1 || port.asInt() > 65535)
    {
        error = forward.isMember("port") ? "\"port\" is not a whole number from 1 to 65535" : "\"port\" is missing";
        return ForwardConfigStatus::Invalid;
    }

    config.host = host.asString();
    config.port = static_cast<std::uint16_t>(port.asInt());
    return ForwardConfigStatus::Read;
}

}  // namespace

std::string ForwardConfigPath(const std::string& home)
{
    return home + "/tavrix.json";
}

ForwardConfigStatus ParseForwardConfig(const std::string& text, ForwardConfig& config, std::string& error)
{
    error.clear();
    // Read on the host's call into "run": nothing may leave as an exception.
    try
    {
        return ParseConfig(text, config, error);
    }
    catch (const std::exception& failure)
    {
        error = std::string("not read: ") + failure.what();
        return ForwardConfigStatus::Invalid;
    }
}

ForwardConfigStatus ReadForwardConfig(const std::string& path, ForwardConfig& config, std::string& error)
{
    error.clear();
    std::string text;
    try
    {
        if (!ReadSmallFile(path, text, error))
            return error.empty() ? ForwardConfigStatus::Absent : ForwardConfigStatus::Invalid;
    }
    catch (const std::exception& failure)
    {
        error = std::string("not read: ") + failure.what();
        return ForwardConfigStatus::Invalid;
    }
    return ParseForwardConfig(text, config, error);
}

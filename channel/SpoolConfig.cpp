/*
 * Turns the "spool" object of a JSON config file into SpoolSettings. ReadSpoolConfig fetches the
 * text and passes it to ParseSpoolConfig, which runs Parse and turns exceptions into Invalid with
 * a message. The caller's settings are assigned only when the result is Read, so after Absent or
 * Invalid they are as they were.
 */
#include "channel/SpoolConfig.h"

#include <cctype>
#include <exception>

#include <json/json.h>

#include "channel/ChannelJson.h"
#include "channel/ConfigFileText.h"

namespace {

bool ReadSize(const Json::Value& spool, const char* name, std::uint64_t& bytes, std::string& error)
{
    // A missing key is no error: `bytes` keeps the default it came with.
    if (!spool.isMember(name))
        return true;
    const Json::Value& value = spool[name];
    bool good = false;
    // The type is tested as well because isUInt64 also accepts a real number with a whole value,
    // such as 64.0.
    if (value.isString())
        good = ParseByteSize(value.asString(), bytes);
    else if ((value.type() == Json::intValue || value.type() == Json::uintValue) && value.isUInt64() &&
             value.asUInt64() > 0)
    {
        bytes = value.asUInt64();
        good = true;
    }
    if (!good)
        error = std::string("\"") + name + "\" is not a size such as \"64MiB\"";
    return good;
}

SpoolConfigStatus Parse(const std::string& text, SpoolSettings& settings, std::string& error)
{
    Json::Value parsed;
    if (!ParseChannelJson(text, parsed, error))
        return SpoolConfigStatus::Invalid;
    const Json::Value& root = parsed;
    if (!root.isObject())
    {
        error = "the top level is not an object";
        return SpoolConfigStatus::Invalid;
    }
    if (!root.isMember("spool"))
        return SpoolConfigStatus::Absent;
    const Json::Value& spool = root["spool"];
    if (!spool.isObject())
    {
        error = "\"spool\" is not an object";
        return SpoolConfigStatus::Invalid;
    }
    // Starts from the defaults of the type, not from the caller's settings.
    SpoolSettings read;
    if (!ReadSize(spool, "file_size", read.fileSize, error) || !ReadSize(spool, "total_size", read.totalSize, error))
        return SpoolConfigStatus::Invalid;
    if (spool.isMember("when_full"))
    {
        const Json::Value& whenFull = spool["when_full"];
        // A value that is not a string becomes an empty name, which matches neither choice and
        // ends in the error below.
        const std::string name = whenFull.isString() ? whenFull.asString() : std::string();
        if (name == "block")
            read.whenFull = SpoolSettings::WhenFull::Block;
        else if (name == "drop_oldest")
            read.whenFull = SpoolSettings::WhenFull::DropOldest;
        else
        {
            error = "\"when_full\" is neither \"block\" nor \"drop_oldest\"";
            return SpoolConfigStatus::Invalid;
        }
    }
    // Halving the total cannot overflow, as doubling the file size could. Defaults take part too,
    // so a large "file_size" alone can fail here. With 64 MiB files, 128 MiB passes and 127 MiB
    // does not.
    if (read.totalSize / 2 < read.fileSize)
    {
        error = "\"total_size\" is less than twice \"file_size\"";
        return SpoolConfigStatus::Invalid;
    }
    settings = read;
    return SpoolConfigStatus::Read;
}

}  // namespace

bool ParseByteSize(const std::string& text, std::uint64_t& bytes)
{
    std::size_t i = 0;
    std::uint64_t number = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
    {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, since unsigned overflow would wrap unnoticed: after
        // 1844674407370955161 a digit 5 still fits and a 6 is refused.
        if (number > (UINT64_MAX - digit) / 10)
            return false;
        number = number * 10 + digit;
        ++i;
    }
    if (i == 0)
        return false;
    // The unit must follow the digits directly and in this spelling: "64MiB" gives 64 << 20 =
    // 67108864, while "64 MiB" and "64mib" are refused.
    const std::string unit = text.substr(i);
    unsigned shift = 0;
    if (unit == "KiB")
        shift = 10;
    else if (unit == "MiB")
        shift = 20;
    else if (unit == "GiB")
        shift = 30;
    else if (unit == "TiB")
        shift = 40;
    else if (!unit.empty() && unit != "B")
        return false;
    // Bits shifted out would be lost silently, so 16777215TiB is the most that TiB allows.
    if (number == 0 || number > (UINT64_MAX >> shift))
        return false;
    bytes = number << shift;
    return true;
}

SpoolConfigStatus ParseSpoolConfig(const std::string& text, SpoolSettings& settings, std::string& error)
{
    error.clear();
    try
    {
        return Parse(text, settings, error);
    }
    catch (const std::exception& failure)
    {
        error = std::string("not read: ") + failure.what();
        return SpoolConfigStatus::Invalid;
    }
}

SpoolConfigStatus ReadSpoolConfig(const std::string& path, SpoolSettings& settings, std::string& error)
{
    // Has to be empty before the read, because an empty error after a failed read is what tells
    // Absent from Invalid.
    error.clear();
    std::string text;
    try
    {
        if (!ReadConfigFileText(path, text, error))
            return error.empty() ? SpoolConfigStatus::Absent : SpoolConfigStatus::Invalid;
    }
    catch (const std::exception& failure)
    {
        error = std::string("not read: ") + failure.what();
        return SpoolConfigStatus::Invalid;
    }
    return ParseSpoolConfig(text, settings, error);
}

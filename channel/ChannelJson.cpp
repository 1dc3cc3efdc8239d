#include "channel/ChannelJson.h"

#include <exception>
#include <memory>
#include <new>

#include <json/json.h>

std::string OneLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

bool ParseChannelJson(const std::string& text, Json::Value& value, std::string& error)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string parseErrors;
    // The reader raises instead of failing on nesting deeper than its stack limit; the caller is
    // a thread of the channel or a tool, which must get a reason, not an exception.
    try
    {
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &parseErrors))
        {
            error = "not valid JSON: " + OneLine(parseErrors);
            return false;
        }
        return true;
    }
    catch (const std::bad_alloc&)
    {
        error = "not read: out of memory";
    }
    catch (const std::exception& failure)
    {
        error = "not valid JSON: " + OneLine(failure.what());
    }
    value = Json::Value();
    return false;
}

#include "channel/ChannelJson.h"

#include <memory>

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
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &parseErrors))
    {
        error = "not valid JSON: " + OneLine(parseErrors);
        return false;
    }
    return true;
}

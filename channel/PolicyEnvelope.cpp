#include "channel/PolicyEnvelope.h"

#include <exception>
#include <memory>

#include <json/json.h>

#include "channel/ChannelJson.h"

namespace {

// 2.0 reads as an integer in jsoncpp; an envelope number must be written as one.
bool ReadInt32(const Json::Value& envelope, const char* name, std::int32_t& value, std::string& error)
{
    const Json::Value& member = envelope[name];
    const bool integral = member.type() == Json::intValue || member.type() == Json::uintValue;
    if (!integral || !member.isInt())
    {
        error = std::string("\"") + name + (envelope.isMember(name) ? "\" is not a 32-bit integer" : "\" is missing");
        return false;
    }
    value = member.asInt();
    return true;
}

bool ReadEnvelope(const std::string& text, PolicyEnvelope& envelope, std::string& error)
{
    Json::Value root;
    if (!ParseChannelJson(text, root, error))
        return false;
    if (!root.isObject())
    {
        error = "the top level is not an object";
        return false;
    }

    PolicyEnvelope read;
    if (!ReadInt32(root, "id", read.id, error) || !ReadInt32(root, "version", read.version, error))
        return false;

    // Looked up through a const reference: a non-const lookup would add the member.
    const Json::Value& envelopeObject = root;
    const Json::Value& content = envelopeObject["content"];
    if (content.isString())
    {
        read.content = content.asString();
    }
    else if (content.isObject())
    {
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        writer["emitUTF8"] = true;
        read.content = Json::writeString(writer, content);
    }
    else
    {
        error = envelopeObject.isMember("content") ? "\"content\" is neither a string nor an object" : "\"content\" is missing";
        return false;
    }

    envelope = std::move(read);
    return true;
}

}  // namespace

bool ParsePolicyEnvelope(const std::string& text, PolicyEnvelope& envelope, std::string& error)
{
    // The reader's own failures are reasons already; what is left (memory for a large content)
    // must not reach the delivery thread or a tool as an exception either.
    try
    {
        return ReadEnvelope(text, envelope, error);
    }
    catch (const std::exception& failure)
    {
        error = "not read: " + OneLine(failure.what());
        return false;
    }
}

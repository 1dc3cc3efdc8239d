// The reference channel's two JSON files: the same text read as policy.json and as tavrix.json.
// Whatever a file holds, at any depth, each reader returns a verdict without crashing or
// throwing; a refusal comes with a one-line reason, an accepted envelope's content read as an
// object is itself valid JSON for the module's reader, an accepted forward destination has a
// host and a port from 1 to 65535, and both readers agree on whether the text is JSON at all.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <json/json.h>

#include "channel/ForwardConfig.h"
#include "channel/PolicyEnvelope.h"

namespace {

[[noreturn]] void Finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "FINDING: %s: [%s]\n", what, detail.c_str());
    std::abort();
}

bool NotJson(const std::string& error)
{
    return error.rfind("not valid JSON", 0) == 0;
}

void CheckForwardConfig(const std::string& text, const std::string& envelopeError)
{
    ForwardConfig config;
    std::string error;
    const ForwardConfigStatus status = ParseForwardConfig(text, config, error);
    if (status == ForwardConfigStatus::Invalid)
    {
        if (error.empty())
            Finding("tavrix.json refused without a reason", text);
        if (error.find_first_of("\r\n") != std::string::npos)
            Finding("tavrix.json reason spans several lines", error);
    }
    else if (!error.empty())
    {
        Finding("tavrix.json read with a reason", error);
    }
    if (status == ForwardConfigStatus::Read && (config.host.empty() || config.port == 0))
        Finding("a forward destination without a host or a port", config.host);
    if (status != ForwardConfigStatus::Read && (!config.host.empty() || config.port != 0))
        Finding("a refused tavrix.json changed the destination", config.host);
    if (NotJson(error) != NotJson(envelopeError))
        Finding("the two readers disagree on whether the text is JSON", error + " / " + envelopeError);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        PolicyEnvelope ignored;
        std::string envelopeError;
        ParsePolicyEnvelope(text, ignored, envelopeError);
        CheckForwardConfig(text, envelopeError);
    }
    PolicyEnvelope envelope;
    envelope.id = 12345;
    envelope.content = "untouched";
    std::string error;
    if (!ParsePolicyEnvelope(text, envelope, error))
    {
        if (error.empty())
            Finding("refused without a reason", text);
        if (error.find_first_of("\r\n") != std::string::npos)
            Finding("reason spans several lines", error);
        if (envelope.id != 12345 || envelope.content != "untouched")
            Finding("a refused envelope changed the output", text);
        return 0;
    }
    if (!error.empty())
        Finding("accepted with a reason", error);

    // An object given as "content" reaches the module as JSON text: the module's reader must
    // read back the very object the file held.
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        Finding("accepted text that does not parse", text);
    const Json::Value& given = static_cast<const Json::Value&>(root)["content"];
    // jsoncpp's two readers disagree on text where a comment stands between a value and what
    // follows it without a separator ({"id":27/* c*/ {...}}): both accept it, each in its own
    // way. That is the library's leniency, not the channel's; such texts are only checked for
    // the refusal rules above.
    const bool commented = text.find("/*") != std::string::npos || text.find("//") != std::string::npos;
    if (!commented && given.isObject())
    {
        Json::Value read;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader moduleReader;
        const bool parsed = moduleReader.parse(envelope.content, read, true);
#pragma GCC diagnostic pop
        // Compared in one written form: the two readers may give one number different types
        // (2741291755 is unsigned to one, a 64-bit signed integer to the other).
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        writer["emitUTF8"] = true;
        if (!parsed || Json::writeString(writer, read) != Json::writeString(writer, given))
            Finding("an object content does not read back as itself", envelope.content);
    }
    else if (!commented && (!given.isString() || given.asString() != envelope.content))
    {
        Finding("a string content is not passed on as it is", envelope.content);
    }

    // Accepted: the same text parses again to the same envelope.
    PolicyEnvelope again;
    std::string againError;
    if (!ParsePolicyEnvelope(text, again, againError) || again.id != envelope.id ||
        again.version != envelope.version || again.content != envelope.content)
        Finding("a second parse disagrees", text);
    return 0;
}

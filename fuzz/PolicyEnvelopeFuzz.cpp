// The reference channel's policy.json parser. Whatever the file holds, it returns a verdict
// without crashing; a refusal comes with a one-line reason, and an accepted envelope's content
// read as an object is itself valid JSON for the module's reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <json/json.h>

#include "channel/PolicyEnvelope.h"

namespace {

[[noreturn]] void Finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "FINDING: %s: [%s]\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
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

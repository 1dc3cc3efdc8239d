/*
 * Turns the text of tavrix.json into a ForwardConfig, or into a one-line reason why it cannot be
 * used. ReadForwardConfig fetches the file and hands its text to ParseForwardConfig, which wraps
 * ParseConfig so that exceptions become Invalid. ParseConfig checks the host and port itself, then
 * leaves the protocol and TLS settings to ReadProtocol and ReadTls. The caller's config is
 * assigned only after every check has passed, so an Absent or Invalid result leaves it as it was.
 */
#include "channel/ForwardConfig.h"

#include <exception>
#include <memory>
#include <utility>

#include <json/json.h>

#include "channel/ChannelJson.h"
#include "channel/ConfigFileText.h"

namespace {

// A member that, when present, must be a text; `required` ones must be there and not empty.
bool ReadText(const Json::Value& object, const char* key, bool required, std::string& value, std::string& error)
{
    // On a const object a missing key gives a shared null value, so this reference is valid before
    // isMember is asked.
    const Json::Value& member = object[key];
    if (!object.isMember(key))
    {
        if (required)
            error = std::string("\"") + key + "\" is missing";
        // A missing optional member succeeds without touching `value`, so whatever default the
        // caller put there stands.
        return !required;
    }
    // A JSON null counts as present and is refused even for an optional member; an empty text is
    // refused only for a required one.
    if (!member.isString() || (required && member.asString().empty()))
    {
        error = std::string("\"") + key + (required ? "\" is not a non-empty text" : "\" is not a text");
        return false;
    }
    value = member.asString();
    return true;
}

bool ReadTls(const Json::Value& forward, ForwardTls& tls, std::string& error)
{
    if (!forward.isMember("tls"))
    {
        error = "\"tls\" is missing: TLS needs at least \"caFile\"";
        return false;
    }
    const Json::Value& object = forward["tls"];
    if (!object.isObject())
    {
        error = "\"tls\" is not an object";
        return false;
    }
    // The chain stops at the first failure, so `error` names the first bad member in this order.
    if (!ReadText(object, "caFile", true, tls.caFile, error) || !ReadText(object, "name", false, tls.name, error) ||
        !ReadText(object, "certFile", false, tls.certFile, error) ||
        !ReadText(object, "keyFile", false, tls.keyFile, error))
        return false;
    // True when exactly one of the two is empty; a member given as "" counts the same as one left
    // out.
    if (tls.certFile.empty() != tls.keyFile.empty())
    {
        error = "\"certFile\" and \"keyFile\" go together: give both or neither";
        return false;
    }
    return true;
}

bool ReadProtocol(const Json::Value& forward, ForwardConfig& config, std::string& error)
{
    // Survives ReadText when "protocol" is missing, which is how plain TCP becomes the default.
    std::string protocol = "tcp";
    if (!ReadText(forward, "protocol", false, protocol, error))
        return false;
    if (protocol == "tcp")
    {
        // TLS settings without TLS would be a silent downgrade to clear text.
        if (forward.isMember("tls"))
        {
            error = "\"tls\" is given but \"protocol\" is not \"tls\" or \"relp\"";
            return false;
        }
        config.protocol = ForwardProtocol::Tcp;
        return true;
    }
    if (protocol == "tls")
    {
        config.protocol = ForwardProtocol::Tls;
        return ReadTls(forward, config.tls, error);
    }
    if (protocol == "relp")
    {
        config.protocol = ForwardProtocol::Relp;
        // Without "tls" the CA file stays empty, and UsesTls() reads that as plain RELP. ReadTls
        // insists on a non-empty "caFile", so a given "tls" can't be mistaken for it.
        return !forward.isMember("tls") || ReadTls(forward, config.tls, error);
    }
    error = "\"protocol\" is not \"tcp\", \"tls\" or \"relp\"";
    return false;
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
    // An object without the member, such as {}, is Absent, while "forward": null is present and
    // fails the object check below as Invalid.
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
    // The stored type is checked because isInt() also accepts a real with a whole value: 5140.0
    // would pass it, but is refused here.
    const bool integral = port.type() == Json::intValue || port.type() == Json::uintValue;
    // isInt() comes before asInt(), which throws on a number outside the int range, such as
    // 4294967296.
    if (!integral || !port.isInt() || port.asInt() < 1 || port.asInt() > 65535)
    {
        error = forward.isMember("port") ? "\"port\" is not a whole number from 1 to 65535" : "\"port\" is missing";
        return ForwardConfigStatus::Invalid;
    }

    // Filled apart from `config`, so a protocol or TLS error found late can't leave the caller
    // with half of the new settings.
    ForwardConfig read;
    read.host = host.asString();
    read.port = static_cast<std::uint16_t>(port.asInt());
    if (!ReadProtocol(forward, read, error))
        return ForwardConfigStatus::Invalid;
    config = std::move(read);
    return ForwardConfigStatus::Read;
}

}  // namespace

bool ForwardConfig::operator==(const ForwardConfig& other) const
{
    return host == other.host && port == other.port && protocol == other.protocol && tls.caFile == other.tls.caFile &&
           tls.name == other.tls.name && tls.certFile == other.tls.certFile && tls.keyFile == other.tls.keyFile;
}

// RELP with a CA file on port 2514 gives "host:2514 over RELP and TLS"; plain TCP adds nothing
// after the port.
std::string ForwardDestination(const ForwardConfig& config)
{
    std::string destination = config.host + ":" + std::to_string(config.port);
    if (config.protocol == ForwardProtocol::Relp)
        destination += " over RELP";
    if (config.UsesTls())
        destination += config.protocol == ForwardProtocol::Relp ? " and TLS" : " over TLS";
    return destination;
}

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
        // An empty `error` is the only sign that tells a missing file from an unreadable one,
        // hence the clear() above.
        if (!ReadConfigFileText(path, text, error))
            return error.empty() ? ForwardConfigStatus::Absent : ForwardConfigStatus::Invalid;
    }
    catch (const std::exception& failure)
    {
        error = std::string("not read: ") + failure.what();
        return ForwardConfigStatus::Invalid;
    }
    return ParseForwardConfig(text, config, error);
}

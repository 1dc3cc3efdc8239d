#include "policy/PolicyJson.h"

#include "CommonUtil/TextNumber.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "CommonUtil/Log.h"

// Json::Reader and Json::StyledWriter are the reader and the form the policy format is defined
// by; jsoncpp documents them as deprecated and some of its builds mark them so.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// The styled form: one member per line, three-space indentation, a newline at the end.
// (Value::toStyledString of this jsoncpp indents with tabs.)
std::string StyledText(const Json::Value& value)
{
    Json::StyledWriter writer;
    return writer.write(value);
}

// Renders one element of "Logs" for JsonStringToMap. The styled writer turns every byte above
// 0x7F into a \u escape after decoding it as UTF-8, which alters text in any other code page
// ("caf\xE9" comes back as "caf\xEF\xBF\xBD") and can make a task unreadable; this writer
// passes those bytes through unchanged, so the task's texts are the bytes the policy held.
std::string ElementText(const Json::Value& element)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, element) + "\n";
}

// ParseJsonText, with the reader's complaint on one line in `reason` when it fails.
bool ParseWithReason(const std::string& text, Json::Value& value, std::string& reason)
{
    if (text.empty())
    {
        reason = "the text is empty";
        return false;
    }
    try
    {
        value = Json::Value();
        Json::Reader reader;
        if (reader.parse(text, value, true))
            return true;
        reason = reader.getFormattedErrorMessages();
    }
    catch (const std::exception& failure)
    {
        // The reader raises on nesting deeper than its stack limit.
        reason = failure.what();
    }
    catch (...)
    {
        reason = "unknown error";
    }
    value = Json::Value();
    for (char& c : reason)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!reason.empty() && reason.back() == ' ')
        reason.pop_back();
    return false;
}

const std::string& FieldText(const FieldMap& fields, const char* key)
{
    static const std::string empty;
    const auto found = fields.find(key);
    return found == fields.end() ? empty : found->second;
}

} // namespace

bool JsonStringToMap(std::string text, FieldMap& fields)
{
    fields.clear();
    try
    {
        Json::Value value;
        if (!ParseJsonText(text, value))
            return false;
        // Raises for a value that is neither an object nor null.
        const std::vector<std::string> names = value.getMemberNames();
        for (const std::string& name : names)
        {
            if (name.empty())
                continue;
            fields[name] = GetJsonMemberText(name, value, "");
        }
        return !fields.empty();
    }
    catch (...)
    {
        return false;
    }
}

bool ParseJsonText(const std::string& text, Json::Value& value)
{
    std::string reason;
    return ParseWithReason(text, value, reason);
}

std::string GetJsonMemberText(const std::string& name, const Json::Value& object, const std::string& defaultText)
{
    try
    {
        if (name.empty() || object.isNull())
            return defaultText;
        // Raises for a value that is not an object.
        const Json::Value* found = object.find(name.data(), name.data() + name.size());
        if (found == nullptr)
            return defaultText;
        const Json::Value member = *found;
        if (member.isString())
            return member.asString();
        if (member.isObject())
            return StyledText(member);
        return defaultText;
    }
    catch (...)
    {
        return defaultText;
    }
}

bool EnableFromText(const std::string& text)
{
    return text == "1";
}


LogTaskConfig TaskFromFields(const FieldMap& fields)
{
    LogTaskConfig task;
    task.ReportDataTyPe = FieldText(fields, "ReportDataTyPe");
    task.Enable = EnableFromText(FieldText(fields, "Enable"));
    task.FileName = FieldText(fields, "FileName");
    task.FilePath = FieldText(fields, "FilePath");
    task.LogName = FieldText(fields, "LogName");
    task.Mobilesize = DecimalFromText(FieldText(fields, "Mobilesize"));
    task.RegistryLocation = FieldText(fields, "RegistryLocation");
    task.SpliteStringRule = FieldText(fields, "SpliteStringRule");
    task.Index = FieldText(fields, "Index");
    task.Matchrule = FieldText(fields, "Matchrule");
    return task;
}

const std::vector<std::string>& TaskKeyNames()
{
    static const std::vector<std::string> names = {"ReportDataTyPe", "Enable",     "FileName",
                                                   "LogName",        "Matchrule",  "FilePath",
                                                   "RegistryLocation", "SpliteStringRule", "Mobilesize",
                                                   "Index"};
    return names;
}

void ReadPolicyTasks(const std::string& content,
                     const std::function<void(unsigned index, const LogTaskConfig* task)>& onElement)
{
    Json::Value root;
    std::string reason;
    if (!ParseWithReason(content, root, reason))
    {
        // Every collector stops and none starts: say why, in one line.
        if (!content.empty())
            LogLine("ReadPolicyTasks", "policy text is not valid JSON, no tasks: " + reason, LOG_LEVEL_ERROR);
        return;
    }
    // The const lookup: a null top level has no "Logs", any other non-object raises.
    const Json::Value& top = root;
    const Json::Value& logs = top["Logs"];
    if (!logs.isArray())
        return;
    FieldMap fields;
    for (Json::ArrayIndex index = 0; index < logs.size(); ++index)
    {
        if (!JsonStringToMap(ElementText(logs[index]), fields))
        {
            onElement(index, nullptr);
            continue;
        }
        const LogTaskConfig task = TaskFromFields(fields);
        onElement(index, &task);
    }
}

#pragma GCC diagnostic pop

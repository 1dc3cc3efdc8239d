// harvex-policy: checks a policy before it is delivered, with the module's own reading and
// refusal code, so that what it reports is what the module would do with the policy.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "platform/Utf8Arguments.h"
#include "channel/PolicyEnvelope.h"
#include "platform/FileSystem.h"
#include "policy/PolicyCheck.h"
#include "policy/PolicyJson.h"

namespace {

const char* const kUsage =
    "Usage: harvex-policy check FILE\n"
    "Reads a policy as the module would read it and prints every task with each of its fields\n"
    "after conversion, every element of \"Logs\" that is not a readable task, and every task the\n"
    "module refuses, with the reason. FILE is a policy envelope as tavrix/policy.json holds it\n"
    "({\"id\": ..., \"version\": ..., \"content\": ...}, content a string or an object) or a bare\n"
    "policy text ({\"Logs\": [...]}); - reads standard input.\n"
    "\n"
    "Exit status: 0 when every task is readable and accepted, 1 otherwise (also when the module\n"
    "would find no tasks at all, or the channel would ignore the envelope), 2 when FILE cannot be\n"
    "read or is not JSON, or on a usage error.\n";

constexpr int kExitAccepted = 0;
constexpr int kExitRejected = 1;
constexpr int kExitUnreadable = 2;

int UsageError(const std::string& message)
{
    std::cerr << "harvex-policy: " << message << "\nTry 'harvex-policy --help'.\n";
    return kExitUnreadable;
}

bool ReadInput(const std::string& name, std::string& text, std::string& error)
{
    if (name == "-")
    {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad())
        {
            error = "cannot read standard input";
            return false;
        }
        return true;
    }
    if (IsDirectory(name))
    {
        error = name + " is a directory";
        return false;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in)
    {
        error = "cannot open " + name;
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
    {
        error = "cannot read " + name;
        return false;
    }
    text = content.str();
    return true;
}

// A text as a JSON string literal, so that blanks, line ends and other bytes show.
std::string Quoted(const std::string& text)
{
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;
    return Json::writeString(writer, Json::Value(text));
}

void PrintField(const char* name, const std::string& shown)
{
    std::string label = name;
    label.resize(18, ' ');
    std::cout << "  " << label << shown << "\n";
}

void PrintTask(const LogTaskConfig& read, const LogTaskConfig& checked)
{
    PrintField("ReportDataTyPe", Quoted(read.ReportDataTyPe));
    PrintField("Enable", read.Enable ? "true" : "false");
    PrintField("FileName", Quoted(read.FileName));
    PrintField("FilePath", Quoted(read.FilePath));
    if (checked.FilePath != read.FilePath)
        PrintField("FilePath as run", Quoted(checked.FilePath));
    PrintField("LogName", Quoted(read.LogName));
    PrintField("Mobilesize", std::to_string(read.Mobilesize));
    PrintField("RegistryLocation", Quoted(read.RegistryLocation));
    PrintField("SpliteStringRule", Quoted(read.SpliteStringRule));
    PrintField("Index", Quoted(read.Index));
    PrintField("Matchrule", Quoted(read.Matchrule));
}

// Why the module would find no tasks in a policy text, or empty when it finds "Logs" as an array.
std::string WhyNoTasks(const std::string& content)
{
    Json::Value root;
    if (!ParseJsonText(content, root))
        return "the policy text is not valid JSON";
    if (!root.isObject() && !root.isNull())
        return "the policy text's top level is not an object";
    if (!root.isMember("Logs"))
        return "the policy has no \"Logs\"";
    if (!root["Logs"].isArray())
        return "\"Logs\" is not an array";
    return "";
}

int Check(const std::string& file)
{
    std::string text;
    std::string error;
    if (!ReadInput(file, text, error))
    {
        std::cerr << "harvex-policy: " << error << "\n";
        return kExitUnreadable;
    }
    Json::Value top;
    if (!ParseJsonText(text, top))
    {
        std::cerr << "harvex-policy: " << (file == "-" ? "standard input" : file) << " is not JSON\n";
        return kExitUnreadable;
    }

    // An object with "content" and without "Logs" is an envelope, read as the channel reads it.
    std::string content = text;
    if (top.isObject() && top.isMember("content") && !top.isMember("Logs"))
    {
        PolicyEnvelope envelope;
        if (!ParsePolicyEnvelope(text, envelope, error))
        {
            std::cout << "envelope: the channel would ignore it: " << error << "\n";
            return kExitRejected;
        }
        std::cout << "envelope: id " << envelope.id << ", version " << envelope.version << "\n";
        content = envelope.content;
    }

    const std::string noTasks = WhyNoTasks(content);
    if (!noTasks.empty())
    {
        std::cout << "no tasks: " << noTasks << "; the module would stop every collector and start none\n";
        return kExitRejected;
    }

    unsigned elements = 0;
    unsigned accepted = 0;
    unsigned refused = 0;
    unsigned unreadable = 0;
    CPolicyCheck check;
    ReadPolicyTasks(content, [&](unsigned index, const LogTaskConfig* task) {
        ++elements;
        const std::string beyondCap = CPolicyCheck::CheckElementIndex(index);
        if (!beyondCap.empty())
        {
            ++refused;
            std::cout << "element " << index << ": refused: " << beyondCap << "\n";
            return;
        }
        if (task == nullptr)
        {
            ++unreadable;
            std::cout << "element " << index << ": unreadable (not an object with a member of non-empty name)\n";
            return;
        }
        LogTaskConfig checked = *task;
        const std::string reason = check.CheckTask(checked);
        if (reason.empty())
        {
            ++accepted;
            std::cout << "task " << index << ": accepted\n";
        }
        else
        {
            ++refused;
            std::cout << "task " << index << ": refused: " << reason << "\n";
        }
        PrintTask(*task, checked);
    });
    std::cout << elements << (elements == 1 ? " element: " : " elements: ") << accepted << " accepted, " << refused
              << " refused, " << unreadable << " unreadable\n";
    return refused == 0 && unreadable == 0 ? kExitAccepted : kExitRejected;
}

}  // namespace

int main(int argc, char** argv)
{
    CUtf8Arguments arguments(argc, argv);
    argc = arguments.Count();
    argv = arguments.Values();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h"))
    {
        std::cout << kUsage;
        return 0;
    }
    if (args.empty())
        return UsageError("no command given");
    if (args[0] != "check")
        return UsageError("unknown command '" + args[0] + "'");
    if (args.size() != 2)
        return UsageError("check takes one FILE (- for standard input)");
    try
    {
        return Check(args[1]);
    }
    catch (const std::exception& e)
    {
        std::cerr << "harvex-policy: " << e.what() << "\n";
        return kExitUnreadable;
    }
}

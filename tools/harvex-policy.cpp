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
#include "tools/PolicyLint.h"

namespace {

// The exit statuses and the description of --json repeat what the constants below, Examine and
// PrintJson do, so a change there needs a change here.
const char* const kUsage =
    "Usage: harvex-policy check [--json] FILE\n"
    "Reads a policy as the module would read it and prints every task with each of its fields\n"
    "after conversion, every element of \"Logs\" that is not a readable task, and every task the\n"
    "module refuses, with the reason. FILE is a policy envelope as tavrix/policy.json holds it\n"
    "({\"id\": ..., \"version\": ..., \"content\": ...}, content a string or an object) or a bare\n"
    "policy text ({\"Logs\": [...]}); - reads standard input.\n"
    "\n"
    "It warns, naming the key, where the module would not do what the text plainly says: a value\n"
    "that is not a JSON string (and what the module makes of it), a key the module does not read\n"
    "(with the known key it may stand for), a key left out, a number text read as another number.\n"
    "Invalid JSON is reported with its line and column.\n"
    "\n"
    "--json prints one JSON document instead: the envelope, every task with its verdict and\n"
    "fields, and every warning with its place, key, task index and message.\n"
    "\n"
    "Exit status: 0 when every task is readable and accepted and nothing is warned about, 1\n"
    "otherwise (also when the module would find no tasks at all, or the channel would ignore the\n"
    "envelope), 2 when FILE cannot be read or is not JSON, or on a usage error.\n";

// Examine chooses among these three and Check hands the choice to main. Status 2 also serves usage
// errors and exceptions caught in main.
constexpr int kExitAccepted = 0;
constexpr int kExitRejected = 1;
constexpr int kExitUnreadable = 2;

int UsageError(const std::string& message)
{
    // Goes to standard error, so a script that reads standard output as JSON does not take the
    // message for a document.
    std::cerr << "harvex-policy: " << message << "\nTry 'harvex-policy --help'.\n";
    return kExitUnreadable;
}

// On false, error holds a message ready to show, and Examine stops there.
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
    // On some systems a directory can be opened like a file and fails only on reading, so it is
    // caught here with a clearer message.
    if (IsDirectory(name))
    {
        error = name + " is a directory";
        return false;
    }
    // Binary mode keeps CR LF as two bytes, so that offsets and columns count the bytes the file
    // really holds.
    std::ifstream in(name, std::ios::binary);
    if (!in)
    {
        error = "cannot open " + name;
        return false;
    }
    std::ostringstream content;
    // An empty file sets a failure flag on content only, not on in, so it counts as read; its
    // empty text goes on to the JSON parser.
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
    // Pads the label to a column of 18. A longer name would be cut, not pushed outward; the
    // longest now, such as "RegistryLocation", have 16 characters.
    label.resize(18, ' ');
    std::cout << "  " << label << shown << "\n";
}

void PrintTask(const LogTaskConfig& read, const LogTaskConfig& checked)
{
    PrintField("ReportDataTyPe", Quoted(read.ReportDataTyPe));
    PrintField("Enable", read.Enable ? "true" : "false");
    PrintField("FileName", Quoted(read.FileName));
    PrintField("FilePath", Quoted(read.FilePath));
    // checked is the copy that went through CheckTask. The extra row appears only when its path
    // differs from the one read from the policy.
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
std::string WhyNoTasks(const std::string& content, const Json::Value& root, bool parsed)
{
    if (!parsed)
    {
        // The text is searched for its fault only after parsing has failed; the plain message
        // below covers the case in which no fault is found.
        JsonFault fault;
        if (FindJsonFault(content, fault))
            return "the policy text is not valid JSON (" + DescribeJsonFault(fault) + ")";
        return "the policy text is not valid JSON";
    }
    // This test must come before isMember, which JsonCpp allows only on objects and null. A null
    // top level passes on purpose and is reported as having no "Logs".
    if (!root.isObject() && !root.isNull())
        return "the policy text's top level is not an object";
    if (!root.isMember("Logs"))
        return "the policy has no \"Logs\"";
    if (!root["Logs"].isArray())
        return "\"Logs\" is not an array";
    return "";
}

// What Examine learned about one element of "Logs"; one is added for each call ReadPolicyTasks
// makes.
struct TaskReport
{
    unsigned index = 0;
    std::string verdict;  // "accepted", "refused" or "unreadable"
    std::string reason;   // for "refused": as shown
    // True only when the fields below were filled. An element refused for its index alone has
    // verdict "refused" and readable false, so the printers test this and not only the verdict.
    bool readable = false;
    // The fields as converted from the text; checked starts as a copy of them and is the one given
    // to CheckTask, so the two may differ afterwards.
    LogTaskConfig read;
    LogTaskConfig checked;
    std::vector<PolicyWarning> warnings;
};

// Everything one check found, in the order the text output shows it.
struct Report
{
    std::string file;
    int exitCode = kExitAccepted;
    // When this is set nothing else was examined: PrintText shows only this message, and fault
    // counts only if hasFault is true.
    std::string error;     // the input could not be read or is not JSON
    bool hasFault = false;
    JsonFault fault;
    bool isEnvelope = false;
    // The reason the channel would drop the envelope. When set, the examination ended there and
    // the envelope's id and version are not shown.
    std::string envelopeIgnored;
    PolicyEnvelope envelope;
    std::vector<PolicyWarning> envelopeWarnings;
    std::vector<PolicyWarning> policyWarnings;
    // When this is set, tasks is empty and the three counters below are 0.
    std::string noTasks;
    std::vector<TaskReport> tasks;
    // Each reported element raises exactly one of these three, so together they equal the size of
    // tasks.
    unsigned accepted = 0;
    unsigned refused = 0;
    unsigned unreadable = 0;

    // Counts warnings only; refused and unreadable elements have counters of their own, and
    // Examine tests all of them for the exit code.
    std::size_t WarningCount() const
    {
        std::size_t count = envelopeWarnings.size() + policyWarnings.size();
        for (const TaskReport& task : tasks)
            count += task.warnings.size();
        return count;
    }
};

// The range includes its start and excludes its limit: a value with start 10 and limit 20 holds
// offsets 10 and 19 but not 20. The offset must come from the same text the value was parsed from,
// or the comparison means nothing.
bool Holds(const Json::Value& value, std::size_t offset)
{
    return static_cast<std::ptrdiff_t>(offset) >= value.getOffsetStart() &&
           static_cast<std::ptrdiff_t>(offset) < value.getOffsetLimit();
}

// A member written twice in the policy text (`logs` its "Logs" as parsed from the same text):
// the warning goes to the element of "Logs" that holds it, else to the policy's top level.
void WarnDuplicateInPolicy(const DuplicateKey& duplicate, const Json::Value& logs, Report& report,
                           std::vector<PolicyWarning>& taskWarnings)
{
    // Indexing by number is valid only for an array or null, so any other "Logs" skips the search
    // and the warning goes to the top level.
    if (logs.isArray())
    {
        for (Json::ArrayIndex index = 0; index < logs.size(); ++index)
        {
            if (Holds(logs[index], duplicate.offset))
            {
                // Set aside rather than stored in the report, because the TaskReport of this
                // element does not exist yet; Examine adds it when it reaches that index.
                taskWarnings.push_back({"task", static_cast<int>(index), duplicate.key, DuplicateKeyMessage(duplicate, "module")});
                return;
            }
        }
    }
    // Reached for a name outside all elements, such as a second "Logs" key, which stands before
    // its array and not in it.
    report.policyWarnings.push_back({"policy", -1, duplicate.key, DuplicateKeyMessage(duplicate, "module")});
}

// Fills the report stage by stage and returns early when a stage leaves nothing to go on with:
// input unreadable, not JSON, envelope ignored, or no tasks. Later fields then keep their
// defaults, which the printers rely on.
void Examine(const std::string& file, Report& report)
{
    report.file = file;
    std::string text;
    if (!ReadInput(file, text, report.error))
    {
        report.exitCode = kExitUnreadable;
        return;
    }
    Json::Value top;
    if (!ParseJsonText(text, top))
    {
        // The position comes from a second pass over the text, made only on failure; hasFault
        // records whether it found one.
        report.hasFault = FindJsonFault(text, report.fault);
        report.error = (file == "-" ? std::string("standard input") : file) + " is not JSON";
        if (report.hasFault)
            report.error += ": " + DescribeJsonFault(report.fault);
        report.exitCode = kExitUnreadable;
        return;
    }

    // An object with "content" and without "Logs" is an envelope, read as the channel reads it.
    std::string content = text;
    // A text with both "content" and "Logs" counts as a bare policy. isObject comes first because
    // isMember must not be called on an array or a string.
    report.isEnvelope = top.isObject() && top.isMember("content") && !top.isMember("Logs");
    // Warnings about members written twice, for the tasks that hold them.
    std::vector<PolicyWarning> taskWarnings;
    // Used for two texts in turn: what is found in the outer text is stored in a warning before
    // the search of a content string overwrites it. Each search gives the first duplicate only.
    DuplicateKey duplicate;
    const bool duplicated = FindDuplicateKey(text, duplicate);
    // JsonCpp's non-const operator[] would add a null member for a missing key and so change the
    // value; the const one just returns null.
    const Json::Value& constTop = top;
    if (report.isEnvelope)
    {
        // Done before ParsePolicyEnvelope, so the warnings are shown even when the envelope turns
        // out to be ignored.
        LintEnvelope(top, report.envelopeWarnings);
        const Json::Value& contentValue = constTop["content"];
        // An object as content shares the outer text, so its offsets can be compared directly.
        // With a string as content, a duplicate found here belongs to the envelope itself.
        if (duplicated && contentValue.isObject() && Holds(contentValue, duplicate.offset))
            WarnDuplicateInPolicy(duplicate, contentValue["Logs"], report, taskWarnings);
        else if (duplicated)
            report.envelopeWarnings.push_back({"envelope", -1, duplicate.key, DuplicateKeyMessage(duplicate, "channel")});
        std::string error;
        if (!ParsePolicyEnvelope(text, report.envelope, error))
        {
            // The input is valid JSON, so this is a rejection (status 1) and not an unreadable
            // file (status 2).
            report.envelopeIgnored = error;
            report.exitCode = kExitRejected;
            return;
        }
        content = report.envelope.content;
    }

    Json::Value root;
    // A bare policy was already parsed as top and is reused; only an envelope's content needs a
    // parse of its own, which may fail although the envelope was valid.
    const bool parsed = report.isEnvelope ? ParseJsonText(content, root) : true;
    if (!report.isEnvelope)
        root = top;
    if (parsed)
        LintPolicyTop(root, !report.isEnvelope, report.policyWarnings);
    // For a bare policy the offset belongs to the outer text, so "Logs" is taken from top, which
    // was parsed from it.
    if (!report.isEnvelope && duplicated)
        WarnDuplicateInPolicy(duplicate, constTop["Logs"], report, taskWarnings);
    // A content string is a text of its own, with its own places.
    if (report.isEnvelope && parsed && constTop["content"].isString() && FindDuplicateKey(content, duplicate))
        WarnDuplicateInPolicy(duplicate, static_cast<const Json::Value&>(root)["Logs"], report, taskWarnings);
    // Past this check root is an object whose "Logs" is an array, which the lookups below need.
    report.noTasks = WhyNoTasks(content, root, parsed);
    if (!report.noTasks.empty())
    {
        report.exitCode = kExitRejected;
        return;
    }

    const Json::Value& logs = static_cast<const Json::Value&>(root)["Logs"];
    CPolicyCheck check;
    // Reads the tasks from the text again with the module's own reader instead of from root, so
    // the fields shown are the module's conversion. The callback gets a null task for an element
    // that could not be read.
    ReadPolicyTasks(content, [&](unsigned index, const LogTaskConfig* task) {
        TaskReport entry;
        entry.index = index;
        // Tested before the null check, so an element past the cap is refused even if it is
        // unreadable as well, and its fields are neither checked nor shown.
        const std::string beyondCap = CPolicyCheck::CheckElementIndex(index);
        if (!beyondCap.empty())
        {
            ++report.refused;
            entry.verdict = "refused";
            entry.reason = beyondCap;
        }
        else if (task == nullptr)
        {
            ++report.unreadable;
            entry.verdict = "unreadable";
        }
        else
        {
            // The bounds check guards the lookup, since index comes from the reader and logs from
            // the separate parse. Both branches are lasting values, so the reference does not
            // dangle.
            const Json::Value& element = index < logs.size() ? logs[index] : Json::Value::nullSingleton();
            entry.readable = true;
            entry.read = *task;
            // CheckTask works on this copy, so read keeps the values as the policy gave them for
            // printing and for LintTask.
            entry.checked = *task;
            const std::string reason = check.CheckTask(entry.checked);
            if (reason.empty())
            {
                ++report.accepted;
                entry.verdict = "accepted";
            }
            else
            {
                ++report.refused;
                entry.verdict = "refused";
                entry.reason = ShownRefusal(reason, element);
            }
            // Runs for refused tasks too, so the user sees the refusal and the warnings in one go.
            LintTask(index, element, entry.read, entry.warnings);
        }
        // Hands over the duplicates set aside earlier. An element without fields prints no
        // warnings of its own, so its duplicate goes to the policy's list with the element number
        // in front of the message.
        for (PolicyWarning& warning : taskWarnings)
        {
            if (warning.task != static_cast<int>(index))
                continue;
            if (entry.readable)
                entry.warnings.push_back(warning);
            else
                report.policyWarnings.push_back({"policy", -1, warning.key, "element " + std::to_string(index) + ": " + warning.message});
        }
        report.tasks.push_back(std::move(entry));
    });
    // A single warning is enough for status 1, even when all tasks are accepted.
    const bool clean = report.refused == 0 && report.unreadable == 0 && report.WarningCount() == 0;
    report.exitCode = clean ? kExitAccepted : kExitRejected;
}

// The prefix tells where a warning belongs, since the message itself is printed without the place.
void PrintWarnings(const char* prefix, const std::vector<PolicyWarning>& warnings)
{
    for (const PolicyWarning& warning : warnings)
        std::cout << prefix << "warning: " << warning.message << "\n";
}

void PrintText(const Report& report)
{
    // An unreadable input goes to standard error only, leaving standard output empty in text mode.
    if (!report.error.empty())
    {
        std::cerr << "harvex-policy: " << report.error << "\n";
        return;
    }
    // Skipped for an ignored envelope; its warnings are still printed before the reason.
    if (report.isEnvelope && report.envelopeIgnored.empty())
        std::cout << "envelope: id " << report.envelope.id << ", version " << report.envelope.version << "\n";
    PrintWarnings("envelope: ", report.envelopeWarnings);
    if (!report.envelopeIgnored.empty())
    {
        std::cout << "envelope: the channel would ignore it: " << report.envelopeIgnored << "\n";
        return;
    }
    PrintWarnings("policy: ", report.policyWarnings);
    if (!report.noTasks.empty())
    {
        std::cout << "no tasks: " << report.noTasks << "; the module would stop every collector and start none\n";
        return;
    }
    for (const TaskReport& task : report.tasks)
    {
        if (task.verdict == "unreadable")
        {
            std::cout << "element " << task.index << ": unreadable (not an object with a member of non-empty name)\n";
            continue;
        }
        // Unreadable elements were handled above, so what is left here was refused for its index
        // and has no fields to print.
        if (!task.readable)
        {
            std::cout << "element " << task.index << ": refused: " << task.reason << "\n";
            continue;
        }
        std::cout << "task " << task.index << ": " << task.verdict;
        // The reason is empty for an accepted task, whose line then ends after the verdict.
        if (!task.reason.empty())
            std::cout << ": " << task.reason;
        std::cout << "\n";
        PrintWarnings(("task " + std::to_string(task.index) + ": ").c_str(), task.warnings);
        PrintTask(task.read, task.checked);
    }
    const std::size_t elements = report.tasks.size();
    std::cout << elements << (elements == 1 ? " element: " : " elements: ") << report.accepted << " accepted, "
              << report.refused << " refused, " << report.unreadable << " unreadable\n";
    const std::size_t warnings = report.WarningCount();
    if (warnings != 0)
        std::cout << warnings << (warnings == 1 ? " warning" : " warnings") << ": the module would not do what the text plainly says\n";
}

Json::Value WarningJson(const PolicyWarning& warning)
{
    Json::Value value(Json::objectValue);
    value["where"] = warning.where;
    // The index -1, used for warnings outside any task, becomes null, so a reader cannot mistake
    // it for an element.
    value["task"] = warning.task < 0 ? Json::Value() : Json::Value(warning.task);
    value["key"] = warning.key;
    value["message"] = warning.message;
    return value;
}

Json::Value FieldsJson(const LogTaskConfig& read, const LogTaskConfig& checked)
{
    Json::Value fields(Json::objectValue);
    fields["ReportDataTyPe"] = read.ReportDataTyPe;
    fields["Enable"] = read.Enable;
    fields["FileName"] = read.FileName;
    fields["FilePath"] = read.FilePath;
    // Present even when it equals FilePath, unlike in the text output, so the set of members stays
    // the same for each readable task.
    fields["FilePathAsRun"] = checked.FilePath;
    fields["LogName"] = read.LogName;
    fields["Mobilesize"] = read.Mobilesize;
    fields["RegistryLocation"] = read.RegistryLocation;
    fields["SpliteStringRule"] = read.SpliteStringRule;
    fields["Index"] = read.Index;
    fields["Matchrule"] = read.Matchrule;
    return fields;
}

void PrintJson(const Report& report)
{
    // JsonCpp keeps an object's members sorted by name, so the order of the assignments below does
    // not show in the output.
    Json::Value out(Json::objectValue);
    out["file"] = report.file;
    out["exitCode"] = report.exitCode;
    // Set to null first, so the key exists on success too; "envelope" below is handled the same
    // way.
    out["error"] = Json::Value();
    if (!report.error.empty())
    {
        Json::Value error(Json::objectValue);
        // The bare fault message is used here because its place has members of its own;
        // report.error would repeat the file name, line and column.
        error["message"] = report.hasFault ? report.fault.message : report.error;
        error["line"] = report.hasFault && report.fault.line != 0 ? Json::Value(report.fault.line) : Json::Value();
        error["column"] = report.hasFault && report.fault.line != 0 ? Json::Value(report.fault.column) : Json::Value();
        out["error"] = error;
    }
    out["envelope"] = Json::Value();
    if (report.isEnvelope)
    {
        Json::Value envelope(Json::objectValue);
        // An ignored envelope has no "id" or "version" members, only the reason under "ignored".
        if (report.envelopeIgnored.empty())
        {
            envelope["id"] = report.envelope.id;
            envelope["version"] = report.envelope.version;
        }
        envelope["ignored"] = report.envelopeIgnored.empty() ? Json::Value() : Json::Value(report.envelopeIgnored);
        out["envelope"] = envelope;
    }
    out["noTasks"] = report.noTasks.empty() ? Json::Value() : Json::Value(report.noTasks);
    // The cast picks one Json::Value constructor; std::size_t can be ambiguous among the integer
    // ones on some platforms.
    out["elements"] = static_cast<Json::UInt>(report.tasks.size());
    out["accepted"] = report.accepted;
    out["refused"] = report.refused;
    out["unreadable"] = report.unreadable;
    Json::Value tasks(Json::arrayValue);
    // One flat list: the envelope's warnings, then the policy's, then each task's in element
    // order. A task's entry carries only their number, and "task" in the warning links back to it.
    Json::Value warnings(Json::arrayValue);
    for (const PolicyWarning& warning : report.envelopeWarnings)
        warnings.append(WarningJson(warning));
    for (const PolicyWarning& warning : report.policyWarnings)
        warnings.append(WarningJson(warning));
    for (const TaskReport& task : report.tasks)
    {
        Json::Value entry(Json::objectValue);
        entry["index"] = task.index;
        entry["verdict"] = task.verdict;
        entry["reason"] = task.reason.empty() ? Json::Value() : Json::Value(task.reason);
        entry["fields"] = task.readable ? FieldsJson(task.read, task.checked) : Json::Value();
        entry["warnings"] = static_cast<Json::UInt>(task.warnings.size());
        tasks.append(entry);
        for (const PolicyWarning& warning : task.warnings)
            warnings.append(WarningJson(warning));
    }
    out["tasks"] = tasks;
    out["warnings"] = warnings;
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;
    writer["indentation"] = "  ";
    std::cout << Json::writeString(writer, out) << "\n";
}

// With --json an input error appears twice: as a document on standard output, so that a reader
// still gets JSON, and as a message on standard error.
int Check(const std::string& file, bool json)
{
    Report report;
    Examine(file, report);
    if (json)
    {
        PrintJson(report);
        if (!report.error.empty())
            std::cerr << "harvex-policy: " << report.error << "\n";
    }
    else
    {
        PrintText(report);
    }
    return report.exitCode;
}

}  // namespace

int main(int argc, char** argv)
{
    // Count and values are both taken from here, so the file name and the other arguments are read
    // from the same converted list.
    CUtf8Arguments arguments(argc, argv);
    argc = arguments.Count();
    argv = arguments.Values();
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Help is recognised only as the sole argument; "--help" after "check" is taken for a file
    // name.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h"))
    {
        std::cout << kUsage;
        return 0;
    }
    if (args.empty())
        return UsageError("no command given");
    if (args[0] != "check")
        return UsageError("unknown command '" + args[0] + "'");
    bool json = false;
    std::vector<std::string> files;
    for (std::size_t i = 1; i < args.size(); ++i)
    {
        // Accepted before or after FILE, and repeating it changes nothing. Any other text counts
        // as a file, so a misspelt option next to a FILE makes two files and ends in the usage
        // error below.
        if (args[i] == "--json")
            json = true;
        else
            files.push_back(args[i]);
    }
    if (files.size() != 1)
        return UsageError("check takes one FILE (- for standard input)");
    // Standard exceptions, JsonCpp's among them, end as a message and status 2 instead of
    // terminating the program.
    try
    {
        return Check(files[0], json);
    }
    catch (const std::exception& e)
    {
        std::cerr << "harvex-policy: " << e.what() << "\n";
        return kExitUnreadable;
    }
}

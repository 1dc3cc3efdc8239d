/*
 * Runs the built harvex-policy program through the shell and checks its exit status and what it
 * prints. Table rows and small builders put together a policy text, which goes to a file in a
 * temporary directory and then to the tool as a path or on standard input. One table looks at
 * verdicts on standard output, another at warnings with standard error mixed in, and further tests
 * parse the --json report and look up warnings by task and key. The expected strings are the
 * tool's exact wording, so a changed message has to be changed here too.
 */
#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

// Two tasks: one enabled whose FilePath gets its final separator; one disabled, which uses
// only its record type (its path is not checked, its other keys may be left out).
const char* const kGoodPolicy = R"(// comments are allowed
{"Logs": [
  {"ReportDataTyPe": "fw", "Enable": "1", "FileName": "fw", "FilePath": "\\data\\fw", "LogName": "current.log",
   "Mobilesize": "3", "RegistryLocation": "\\fw", "SpliteStringRule": "||", "Index": "0;1", "Matchrule": "fw_*.log"},
  {"ReportDataTyPe": "off", "Enable": "0", "FilePath": "..\\outside"}
]})";

// The complete report for kGoodPolicy, compared character by character, so column widths and blank
// values count. "FilePath as run" appears for the enabled task, where the tool has added the final
// separator, and has no line for the disabled one. Keys that the disabled task leaves out are
// printed as "", false or 0.
const char* const kGoodOutput =
    "task 0: accepted\n"
    "  ReportDataTyPe    \"fw\"\n"
    "  Enable            true\n"
    "  FileName          \"fw\"\n"
    "  FilePath          \"\\\\data\\\\fw\"\n"
    "  FilePath as run   \"\\\\data\\\\fw\\\\\"\n"
    "  LogName           \"current.log\"\n"
    "  Mobilesize        3\n"
    "  RegistryLocation  \"\\\\fw\"\n"
    "  SpliteStringRule  \"||\"\n"
    "  Index             \"0;1\"\n"
    "  Matchrule         \"fw_*.log\"\n"
    "task 1: accepted\n"
    "  ReportDataTyPe    \"off\"\n"
    "  Enable            false\n"
    "  FileName          \"\"\n"
    "  FilePath          \"..\\\\outside\"\n"
    "  LogName           \"\"\n"
    "  Mobilesize        0\n"
    "  RegistryLocation  \"\"\n"
    "  SpliteStringRule  \"\"\n"
    "  Index             \"\"\n"
    "  Matchrule         \"\"\n"
    "2 elements: 2 accepted, 0 refused, 0 unreadable\n";

// A bare task object without the surrounding "Logs" array, so rows can splice it in beside other
// elements. It is enabled and claims the type "fw", the folder /data/fw/ and the key \fw. An
// element placed after it is therefore refused when it repeats the type, shares the folder or
// names the same key.
const char* const kTask =
    R"({"ReportDataTyPe": "fw", "Enable": "1", "FileName": "fw", "FilePath": "/data/fw/", "LogName": "a.log",)"
    R"( "Mobilesize": "1", "Matchrule": "*.log", "RegistryLocation": "\\fw", "SpliteStringRule": ",", "Index": ""})";

// Commands are single strings parsed by a shell, so every path put into one has to go through this
// first.
std::string Quote(const std::string& text)
{
    return testsupport::ShellQuote(text);
}

// How the policy reaches the tool: as a path argument, redirected into "-", as the path of a file
// that was not created, or as the temporary directory itself. The last two do not use the row's
// policy text and expect exit status 2.
enum class Input { File, Stdin, Missing, Directory };

// One run of "harvex-policy check". Standard error is discarded for these rows, so text the tool
// writes there cannot be matched here.
struct Row
{
    // Shown by SCOPED_TRACE when a check fails, which is how a failing row is found in the table.
    const char* name;
    std::string policy;
    Input input;
    // 0 when every element is accepted and nothing is warned about; 1 when the input was readable
    // JSON but something in it is refused, unreadable, warned about or would be ignored; 2 when
    // the input cannot be opened or parsed. Bad JSON inside an envelope's string content gives 1,
    // since the envelope itself did parse.
    int exitCode;
    std::vector<std::string> expected;  // each somewhere in standard output
    std::string exactOutput;            // all of standard output, when given
};

// Covers verdicts, element numbering, envelopes and unreadable input. Indexes count every element,
// including unreadable ones: after four unreadable elements the next one is reported as task 4,
// not task 0.
TEST(HarvexPolicy, ChecksPolicyFiles)
{
    // A std::string rather than the raw pointer, because the rows join it to string literals with
    // +, which does not work between two pointers.
    const std::string task = kTask;
    const std::vector<Row> rows = {
        {"good bare policy", kGoodPolicy, Input::File, 0, {}, kGoodOutput},
        {"good policy on standard input", kGoodPolicy, Input::Stdin, 0, {}, kGoodOutput},
        {"unreadable elements, each with its index",
         R"({"Logs": [5, {}, {"": "x"}, "text", {"Other": 1}, )" + task + "]}",
         Input::File,
         1,
         {"element 0: unreadable", "element 1: unreadable", "element 2: unreadable", "element 3: unreadable",
          "task 4: accepted", "task 5: accepted", "6 elements: 2 accepted, 0 refused, 4 unreadable\n"},
         ""},
        {"refused FilePath",
         R"({"Logs": [{"ReportDataTyPe": "fw", "Enable": "1", "FileName": "fw", "FilePath": "data\\fw",)"
         R"( "LogName": "a.log", "Mobilesize": "1"}]})",
         Input::File,
         1,
         {"task 0: refused: FilePath must begin with a path separator\n", "  FilePath          \"data\\\\fw\"\n",
          "1 element: 0 accepted, 1 refused, 0 unreadable\n"},
         ""},
        {"duplicate type; a refused task's type stays free",
         R"({"Logs": [)" + task + R"(, {"ReportDataTyPe": "fw"},)"
         R"( {"ReportDataTyPe": "x", "Enable": "1", "FileName": "x", "FilePath": "/x", "LogName": "a.log"},)"
         R"( {"ReportDataTyPe": "x"}]})",
         Input::File,
         1,
         {"task 0: accepted", "task 1: refused: ReportDataTyPe repeats an earlier task of this policy",
          "task 2: refused: Mobilesize is missing (Mobilesize must be at least 1)", "task 3: accepted",
          "4 elements: 2 accepted, 2 refused, 0 unreadable\n"},
         ""},
        {"tasks sharing a folder or a key, and the channel's home",
         R"({"Logs": [)" + task + R"(,)"
         R"( {"ReportDataTyPe": "in", "Enable": "1", "FileName": "fw", "FilePath": "/DATA/fw/x", "LogName": "a.log",)"
         R"(  "Mobilesize": "1", "RegistryLocation": "\\in"},)"
         R"( {"ReportDataTyPe": "key", "Enable": "1", "FileName": "fw", "FilePath": "/k/", "LogName": "a.log",)"
         R"(  "Mobilesize": "1", "RegistryLocation": "\\FW\\"},)"
         R"( {"ReportDataTyPe": "home", "Enable": "1", "FileName": "fw", "FilePath": "/tavrix/out/", "LogName": "a.log",)"
         R"(  "Mobilesize": "1", "RegistryLocation": "\\home"}]})",
         Input::File,
         1,
         {"task 1: refused: FilePath is, holds or lies in the data directory of the task \"fw\"\n",
          "task 2: refused: RegistryLocation names the same key as the task \"fw\"\n",
          "task 3: refused: FilePath must not be or lie inside \"tavrix\"",
          "4 elements: 1 accepted, 3 refused, 0 unreadable\n"},
         ""},
        {"elements beyond the cap", [] {
             // Builds elements 0 to 1001 with the types t0 to t1001. Distinct types keep the
             // duplicate rule out of the way, so the cap of 1000 is the sole reason for a refusal:
             // 0 to 999 are accepted, 1000 and 1001 refused. With no Enable key they count as
             // disabled and need no other keys.
             std::string logs;
             for (int i = 0; i < 1002; ++i)
                 logs += (i ? ", " : "") + std::string(R"({"ReportDataTyPe": "t)") + std::to_string(i) + "\"}";
             return R"({"Logs": [)" + logs + "]}";
         }(),
         Input::File,
         1,
         {"task 999: accepted", "element 1000: refused: the policy holds more than 1000 tasks",
          "element 1001: refused", "1002 elements: 1000 accepted, 2 refused, 0 unreadable\n"},
         ""},
        {"envelope with object content", R"({"id": 3, "version": 9, "content": {"Logs": [)" + task + "]}}",
         Input::File, 0, {"envelope: id 3, version 9\n", "task 0: accepted", "  LogName           \"a.log\"\n"}, ""},
        {"envelope with string content",
         R"({"id": -1, "version": 2, "content": "/* a comment */ {\"Logs\": [{\"ReportDataTyPe\": \"s\", \"Enable\": \"0\"}]}"})",
         Input::File, 0, {"envelope: id -1, version 2\n", "task 0: accepted", "  ReportDataTyPe    \"s\"\n"}, ""},
        {"envelope the channel would ignore", R"({"version": 2, "content": {"Logs": []}})", Input::File, 1,
         {"envelope: the channel would ignore it: \"id\" is missing"}, ""},
        {"envelope whose text is not JSON", R"({"id": 1, "version": 2, "content": "Logs: ["})", Input::File, 1,
         {"no tasks: the policy text is not valid JSON"}, ""},
        {"Logs not an array", R"({"Logs": {"a": {}}})", Input::File, 1, {"no tasks: \"Logs\" is not an array"}, ""},
        {"top level an array", R"([{"Logs": []}])", Input::File, 1, {"no tasks: the policy text's top level"}, ""},
        {"empty Logs: a policy that stops every collector", R"({"Logs": []})", Input::File, 0, {},
         "0 elements: 0 accepted, 0 refused, 0 unreadable\n"},
        {"not JSON", "Logs: [", Input::File, 2, {}, ""},
        {"an envelope nested 100,000 deep",
         R"({"id": 1, "version": 2, "content": {"a": )" + std::string(100000, '[') + std::string(100000, ']') + "}}",
         Input::File, 2, {}, ""},
        {"an envelope whose string content is nested 100,000 deep",
         R"({"id": 1, "version": 2, "content": ")" + std::string(100000, '[') + std::string(100000, ']') + R"("})",
         Input::File, 1, {"no tasks: the policy text is not valid JSON"}, ""},
        {"missing file", "", Input::Missing, 2, {}, ""},
        {"a directory", "", Input::Directory, 2, {}, ""},
    };
    // Shared by all rows; policy.json is overwritten for each one, so no row sees the text of the
    // row before.
    testsupport::TempDir dir;
    const std::string tool = Quote(testsupport::BinDir() + "/" + testsupport::ProgramFileName("harvex-policy")) + " check ";
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string file = dir.file("policy.json");
        // Also written for Missing and Directory rows, whose commands name something else.
        testsupport::WriteFile(file, row.policy);
        std::string command;
        switch (row.input)
        {
        case Input::File: command = tool + Quote(file); break;
        // The redirection has to stay outside the quotes so that the shell acts on it; "-" tells
        // the tool to read standard input.
        case Input::Stdin: command = tool + "- < " + Quote(file); break;
        case Input::Missing: command = tool + Quote(dir.file("absent.json")); break;
        case Input::Directory: command = tool + Quote(dir.path()); break;
        }
        std::string output;
        // An EXPECT, not an ASSERT, so one failing row does not hide the results of the rows after
        // it.
        EXPECT_EQ(testsupport::RunCommand(command + testsupport::kDiscardStderr, &output), row.exitCode) << output;
        // Empty means "not checked" and does not demand empty output. The rows with exit status 2
        // thus check the status alone.
        if (!row.exactOutput.empty())
        {
            EXPECT_EQ(output, row.exactOutput);
        }
        for (const std::string& text : row.expected)
            EXPECT_NE(output.find(text), std::string::npos) << "lacks: " << text << "\n" << output;
    }
}

// Writes a string as a quoted JSON value with the needed escapes. Member names pass through here,
// so a test may use any name, the empty one included.
std::string JsonText(const std::string& text)
{
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;
    return Json::writeString(writer, Json::Value(text));
}

// One complete, enabled task (every key a string), with members changed, added (a value of
// null in `changes` removes the member) or left as they are. Raw JSON values.
std::string TaskWith(const std::vector<std::pair<std::string, const char*>>& changes)
{
    // A list of pairs rather than a map, so the members are written in this order, with added ones
    // at the end. The values are already JSON text: the string "1" is written with its quotes, and
    // a change can put in true, [0, 3, 5] or a nested object just as easily.
    std::vector<std::pair<std::string, std::string>> members = {
        {"ReportDataTyPe", R"("fw")"}, {"Enable", R"("1")"},          {"FileName", R"("fw")"},
        {"LogName", R"("a.log")"},     {"Matchrule", R"("*.log")"},   {"FilePath", R"("/data/fw/")"},
        {"RegistryLocation", R"("\\fw")"}, {"SpliteStringRule", R"(",")"}, {"Mobilesize", R"("1")"},
        {"Index", R"("0;3")"}};
    // Changes are applied in turn to the same list, so a later change to a key works on the result
    // of an earlier one.
    for (const auto& change : changes)
    {
        auto found = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == change.first; });
        // A null pointer and the text "null" are different cases: {"Enable", nullptr} takes the
        // member out, so the tool reports it missing, while {"FileName", "null"} keeps the member
        // with a JSON null as its value. Removing a member that is not there does nothing.
        if (change.second == nullptr)
        {
            if (found != members.end())
                members.erase(found);
        }
        else if (found != members.end())
            found->second = change.second;
        else
            members.emplace_back(change.first, change.second);
    }
    // The opening brace makes the size 1, so the first member gets no comma before it; from the
    // second one on the size is larger and ", " is put in front. With no members left the result
    // is "{}".
    std::string text = "{";
    for (const auto& member : members)
        text += (text.size() > 1 ? ", " : "") + JsonText(member.first) + ": " + member.second;
    return text + "}";
}

// The task is the sole element, so its messages start with "task 0:".
std::string PolicyWith(const std::vector<std::pair<std::string, const char*>>& changes)
{
    return R"({"Logs": [)" + TaskWith(changes) + "]}";
}

// Ends in a space, so callers can append --json and the quoted path directly.
std::string PolicyTool()
{
    return Quote(testsupport::BinDir() + "/" + testsupport::ProgramFileName("harvex-policy")) + " check ";
}

// Like Row, but with standard error mixed into the text searched, and with texts that must not
// appear.
struct WarningRow
{
    const char* name;
    std::string policy;
    // A warning alone is enough for 1, even when the task it concerns is accepted.
    int exitCode;
    std::vector<std::string> expected;  // each somewhere in standard output and error
    std::vector<std::string> absent;    // none of them anywhere in it
};

// Checks the places where a value is legal JSON but is read as something other than what was
// written. Many rows expect both "accepted" and a warning, because a misread value such as a
// boolean Enable yields a valid, disabled task. The first two rows make sure that a complete task,
// and a disabled one that leaves out unused keys, bring no warning at all.
TEST(HarvexPolicy, WarnsWhereTheModuleReadsOtherwise)
{
    // Deep, but within the reader's limit of 1000.
    const std::string deepIndex = std::string(900, '[') + std::string(900, ']');
    // Many values change one member of the complete task, so a warning can be traced to that
    // change. "Index of many words" has twelve words and a 0: a to j get a warning each, k and l
    // share one line, which makes 11 warnings. Line and column point at the repeated key: in
    // {"id": 1, "id": 5 the second "id" starts at column 11. For an envelope's string content they
    // count in the decoded text, so the escaping backslashes do not count and the second
    // ReportDataTyPe is at column 50.
    const std::vector<WarningRow> rows = {
        {"a complete task", PolicyWith({}), 0, {"task 0: accepted\n"}, {"warning"}},
        {"a disabled task that leaves out what it does not use",
         R"({"Logs": [{"ReportDataTyPe": "off", "Enable": "0"}]})", 0, {"task 0: accepted\n"}, {"warning"}},
        {"Enable a boolean", PolicyWith({{"Enable", "true"}}), 1,
         {"task 0: accepted\n", "task 0: warning: Enable is a boolean: read as empty, so the task is disabled\n",
          "  Enable            false\n", "1 warning: "},
         {}},
        {"Enable a text other than 1 or 0", PolicyWith({{"Enable", R"("true")"}}), 1,
         {"task 0: warning: Enable is \"true\": only \"1\" enables a task, so the task is disabled\n"}, {}},
        {"Enable an object", PolicyWith({{"Enable", R"({"on": "1"})"}}), 1,
         {"task 0: warning: Enable is an object: read as its JSON text, so the task is disabled\n"}, {}},
        {"Index an array", PolicyWith({{"Index", "[0, 3, 5]"}}), 1,
         {"task 0: warning: Index is an array: read as empty, so every field is uploaded\n"}, {}},
        {"Index with commas, a word and a negative entry", PolicyWith({{"Index", R"("0,3 ;x; -1;2")"}}), 1,
         {"Index entry \"0,3\" is read as 0 (entries are separated by \";\")\n", "Index entry \"x\" is read as 0\n",
          "Index entry \"-1\" names no field: its column is always empty\n", "3 warnings: "},
         {"entry \"2\""}},
        {"Index of many words", PolicyWith({{"Index", R"("a;b;c;d;e;f;g;h;i;j;k;l;0")"}}), 1,
         {"Index entry \"j\" is read as 0\n", "and 2 more such Index entries\n", "11 warnings: "},
         {"entry \"k\""}},
        {"Mobilesize a number: refused as below 1", PolicyWith({{"Mobilesize", "2"}}), 1,
         {"task 0: refused: Mobilesize must be at least 1\n",
          "task 0: warning: Mobilesize is a number: read as empty, which is 0\n"},
         {}},
        {"Mobilesize with letters", PolicyWith({{"Mobilesize", R"("3x")"}}), 1,
         {"task 0: accepted\n", "task 0: warning: Mobilesize is \"3x\": read as 3\n", "  Mobilesize        3\n"}, {}},
        {"Mobilesize past 32 bits", PolicyWith({{"Mobilesize", R"("99999999999")"}}), 1,
         {"Mobilesize is \"99999999999\": read as 2147483647\n"}, {}},
        {"FileName null", PolicyWith({{"FileName", "null"}}), 1,
         {"task 0: refused: FileName must be one plain name\n",
          "task 0: warning: FileName is null: read as empty, so the task names no log folder\n"},
         {"FileName is missing"}},
        {"Matchrule an object", PolicyWith({{"Matchrule", R"({"a": "b"})"}}), 1,
         {"task 0: warning: Matchrule is an object: read as its JSON text\n"}, {}},
        {"a typo key, Enable left out", PolicyWith({{"Enable", nullptr}, {"Enabled", R"("1")"}}), 1,
         {"task 0: warning: Enabled is not a key the module reads (did you mean Enable?)\n",
          "task 0: warning: Enable is missing: read as empty, so the task is disabled\n"},
         {}},
        {"a key in the wrong case", PolicyWith({{"LogName", nullptr}, {"logname", R"("a.log")"}}), 1,
         {"task 0: refused: LogName is missing (LogName must be one plain name)\n",
          "task 0: warning: logname is not a key the module reads (did you mean LogName?)\n"},
         {}},
        {"a misspelt separator key", PolicyWith({{"SpliteStringRule", nullptr}, {"SplitStringRule", R"(",")"}}), 1,
         {"SplitStringRule is not a key the module reads (did you mean SpliteStringRule?)\n",
          "SpliteStringRule is missing: read as empty, so lines are cut every Mobilesize characters"},
         {}},
        {"an unknown key like none", PolicyWith({{"Colour", R"("red")"}}), 1,
         {"task 0: warning: Colour is not a key the module reads\n"}, {"did you mean"}},
        {"LogName missing", PolicyWith({{"LogName", nullptr}}), 1,
         {"task 0: refused: LogName is missing (LogName must be one plain name)\n"}, {}},
        {"Index and RegistryLocation missing", PolicyWith({{"Index", nullptr}, {"RegistryLocation", nullptr}}), 1,
         {"task 0: accepted\n", "Index is missing: read as empty, so every field is uploaded\n",
          "RegistryLocation is missing: read as empty, so the task keeps its read position in the module's base key"},
         {}},
        {"a member with an empty name", PolicyWith({{"", R"("x")"}}), 1,
         {"task 0: warning: a member with an empty name is not read\n"}, {}},
        {"a top-level typo", R"({"Logs": [)" + TaskWith({}) + R"(], "Log": 1})", 1,
         {"policy: warning: Log is not a key the module reads (did you mean Logs?)\n", "task 0: accepted\n"}, {}},
        {"Logs in the wrong case", R"({"logs": [)" + TaskWith({}) + "]}", 1,
         {"policy: warning: logs is not a key the module reads (did you mean Logs?)\n",
          "no tasks: the policy has no \"Logs\""},
         {}},
        {"an envelope whose content is misspelt", R"({"id": 1, "version": 2, "Content": {"Logs": []}})", 1,
         {"policy: warning: Content is not a key the module reads (did you mean content?)\n",
          "policy: warning: id is a key of an envelope, but this text is read as a bare policy"},
         {}},
        {"an envelope with a misspelt key", R"({"id": 1, "version": 2, "Version": 3, "content": {"Logs": [)" + TaskWith({}) + "]}}",
         1, {"envelope: id 1, version 2\n", "envelope: warning: Version is not a key the channel reads (did you mean version?)\n"},
         {}},
        {"an envelope refused, its typo named", R"({"ID": 1, "version": 2, "content": {"Logs": []}})", 1,
         {"envelope: warning: ID is not a key the channel reads (did you mean id?)\n",
          "envelope: the channel would ignore it: \"id\" is missing"},
         {}},
        {"an envelope whose id is a text", R"({"id": "1", "version": 2, "content": {"Logs": []}})", 1,
         {"envelope: the channel would ignore it: \"id\" is not a 32-bit integer"}, {}},
        {"a key written twice in a task", "{\"Logs\": [" + TaskWith({}).insert(1, "\"Enable\": \"0\",\n") + "]}", 1,
         {"task 0: warning: Enable is written twice in one object (line 2, column ", "): the module reads the last one\n",
          "  Enable            true\n"},
         {}},
        {"a key written twice in an envelope and in its text",
         R"({"id": 1, "id": 5, "version": 2, "content": "{\"Logs\": [{\"Enable\": \"0\", \"ReportDataTyPe\": \"a\",)"
         R"( \"ReportDataTyPe\": \"b\"}]}"})",
         1,
         {"envelope: id 5, version 2\n",
          "envelope: warning: id is written twice in one object (line 1, column 11): the channel reads the last one\n",
          "task 0: warning: ReportDataTyPe is written twice in one object (line 1, column 50): the module reads the last",
          "  ReportDataTyPe    \"b\"\n"},
         {}},
        {"invalid JSON: line and column", "{\"Logs\": [\n  {\"a\": 1,}\n]}", 2,
         {"is not JSON: line 2, column 11: "}, {}},
        {"invalid JSON in an envelope's text", R"({"id": 1, "version": 2, "content": "{\"Logs\":\n [}"})", 1,
         {"no tasks: the policy text is not valid JSON (line 2, column 3: "}, {}},
        {"a task nested 900 deep", PolicyWith({{"Index", deepIndex.c_str()}}), 1,
         {"task 0: warning: Index is an array: read as empty, so every field is uploaded\n"}, {}},
        {"a task nested 100,000 deep", R"({"Logs": [{"Index": )" + std::string(100000, '[') + std::string(100000, ']') + "}]}",
         2, {"is not JSON: "}, {}},
    };
    testsupport::TempDir dir;
    const std::string file = dir.file("policy.json");
    for (const WarningRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        testsupport::WriteFile(file, row.policy);
        std::string output;
        // The last argument adds standard error to the output, so a row can match a message
        // without saying which stream it belongs to.
        EXPECT_EQ(testsupport::RunCommand(PolicyTool() + Quote(file), &output, true), row.exitCode) << output;
        for (const std::string& text : row.expected)
            EXPECT_NE(output.find(text), std::string::npos) << "lacks: " << text << "\n" << output;
        // Guards against extra warnings, such as a suggestion for Colour, which resembles no known
        // key, or a "missing" message for a FileName that is present but null.
        for (const std::string& text : row.absent)
            EXPECT_EQ(output.find(text), std::string::npos) << "holds: " << text << "\n" << output;
    }
}

// Runs the check with --json and returns the parsed report; the exit status comes back through the
// reference. Standard error is dropped, since any text mixed into the output would break the
// parsing.
Json::Value RunJson(const std::string& file, int& exitCode)
{
    std::string output;
    exitCode = testsupport::RunCommand(PolicyTool() + "--json " + Quote(file) + testsupport::kDiscardStderr, &output);
    Json::Value document;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(output);
    // Does not end the test on failure: the caller still gets whatever was parsed, and its own
    // checks then fail as well.
    EXPECT_TRUE(Json::parseFromStream(builder, in, &document, &errors)) << errors << "\n" << output;
    return document;
}

// Finds the warning about `key` of task `task` (-1: not of a task).
const Json::Value* FindWarning(const Json::Value& document, int task, const std::string& key)
{
    // Returns the first match, or null when there is none. The pointer leads into `document`, so
    // the caller has to keep that value alive and unchanged while using it.
    for (const Json::Value& warning : document["warnings"])
    {
        // With a negative task, warnings that carry a task number do not match, so a key used both
        // in a task and in the envelope cannot be mixed up.
        const bool sameTask = task < 0 ? warning["task"].isNull() : warning["task"] == task;
        if (sameTask && warning["key"].asString() == key)
            return &warning;
    }
    return nullptr;
}

// Reads the --json report back and checks its structure for a mixed policy, a syntax error,
// nesting that is too deep and a policy without warnings.
TEST(HarvexPolicy, JsonReportReadsBack)
{
    testsupport::TempDir dir;
    const std::string file = dir.file("policy.json");
    // One element per verdict: the first is accepted although its boolean Enable disables it, the
    // second lacks LogName, and the number 5 is unreadable. The second gets its own type, folder
    // and key, so that the missing LogName is what it is refused for. "Version" beside "version"
    // adds a warning that belongs to the envelope and to no task.
    testsupport::WriteFile(file, R"({"id": 4, "version": 7, "Version": 8, "content": {"Logs": [)" +
                                     TaskWith({{"Enable", "true"}}) + ", " + TaskWith({{"LogName", nullptr}, {"ReportDataTyPe", R"("b")"}, {"FilePath", R"("/b")"}, {"RegistryLocation", R"("\\b")"}}) +
                                     ", 5]}}");
    int exitCode = -1;
    const Json::Value document = RunJson(file, exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(document["exitCode"], 1);
    EXPECT_TRUE(document["error"].isNull());
    EXPECT_EQ(document["envelope"]["id"], 4);
    EXPECT_EQ(document["envelope"]["version"], 7);
    EXPECT_EQ(document["elements"], 3);
    EXPECT_EQ(document["accepted"], 1);
    EXPECT_EQ(document["refused"], 1);
    EXPECT_EQ(document["unreadable"], 1);
    // Ends the test here if the count is wrong, since the checks below index into the list.
    ASSERT_EQ(document["tasks"].size(), 3u);
    const Json::Value& first = document["tasks"][0];
    EXPECT_EQ(first["verdict"], "accepted");
    EXPECT_EQ(first["fields"]["Enable"], false);
    EXPECT_EQ(first["fields"]["FilePathAsRun"], "/data/fw/");
    // Inside a task "warnings" is a count, while at the top level it is the list that FindWarning
    // searches.
    EXPECT_EQ(first["warnings"], 1);
    const Json::Value& second = document["tasks"][1];
    EXPECT_EQ(second["verdict"], "refused");
    EXPECT_EQ(second["reason"], "LogName is missing (LogName must be one plain name)");
    // The refused task's path is reported as written, without the separator that an accepted,
    // enabled task gets.
    EXPECT_EQ(second["fields"]["FilePathAsRun"], "/b");
    EXPECT_EQ(document["tasks"][2]["verdict"], "unreadable");
    EXPECT_TRUE(document["tasks"][2]["fields"].isNull());

    const Json::Value* enable = FindWarning(document, 0, "Enable");
    // The pointer is dereferenced next, so a missing warning has to stop the test and print the
    // whole report.
    ASSERT_NE(enable, nullptr) << document.toStyledString();
    EXPECT_EQ((*enable)["where"], "task");
    EXPECT_EQ((*enable)["message"], "Enable is a boolean: read as empty, so the task is disabled");
    const Json::Value* logName = FindWarning(document, 1, "LogName");
    ASSERT_NE(logName, nullptr) << document.toStyledString();
    EXPECT_EQ((*logName)["message"], "LogName is missing: read as empty, so the task names no file being written");
    const Json::Value* version = FindWarning(document, -1, "Version");
    ASSERT_NE(version, nullptr) << document.toStyledString();
    EXPECT_EQ((*version)["where"], "envelope");
    // One each for Enable, LogName and Version. An exact count catches a warning that none of the
    // lookups above would notice.
    EXPECT_EQ(document["warnings"].size(), 3u) << document.toStyledString();

    // Not JSON: the place of the fault, and the same exit status as without --json.
    testsupport::WriteFile(file, "{\"Logs\": [\n  {\"a\": 1,}\n]}");
    const Json::Value fault = RunJson(file, exitCode);
    EXPECT_EQ(exitCode, 2);
    EXPECT_EQ(fault["exitCode"], 2);
    EXPECT_EQ(fault["error"]["line"], 2);
    EXPECT_EQ(fault["error"]["column"], 11);
    EXPECT_FALSE(fault["error"]["message"].asString().empty());
    // The size is 0 for an empty array and also for a missing member, so either form of the report
    // passes.
    EXPECT_EQ(fault["tasks"].size(), 0u);

    // Nested past the reader's limit: a fault without a place.
    testsupport::WriteFile(file, std::string(100000, '[') + std::string(100000, ']'));
    const Json::Value deep = RunJson(file, exitCode);
    EXPECT_EQ(exitCode, 2);
    // Null rather than 0, so a reader of the report can tell "no position known" from a real
    // position.
    EXPECT_TRUE(deep["error"]["line"].isNull());
    EXPECT_FALSE(deep["error"]["message"].asString().empty());

    // A clean policy: nothing warned, exit 0.
    testsupport::WriteFile(file, PolicyWith({}));
    const Json::Value clean = RunJson(file, exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(clean["warnings"].size(), 0u);
    EXPECT_EQ(clean["tasks"][0]["verdict"], "accepted");
}

// Many members and a very long one: every member is named once, the long name cut.
TEST(HarvexPolicy, LargePoliciesAreWarnedAboutWhole)
{
    // TaskWith searches the growing member list for each change, so the cost rises with the square
    // of this number: 20,000 names already take about 200 million comparisons.
    constexpr int kUnknown = 20000;
    std::vector<std::pair<std::string, const char*>> changes;
    std::vector<std::string> names;
    for (int i = 0; i < kUnknown; ++i)
        names.push_back("extra" + std::to_string(i));
    for (const std::string& name : names)
        changes.emplace_back(name, R"("x")");
    // 8 * 1024 * 1024 is 8388608, the byte count expected in the message below.
    const std::string longName(8 * 1024 * 1024, 'k');
    changes.emplace_back(longName, R"("x")");
    testsupport::TempDir dir;
    const std::string file = dir.file("policy.json");
    testsupport::WriteFile(file, PolicyWith(changes));
    int exitCode = -1;
    const Json::Value document = RunJson(file, exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(document["tasks"][0]["verdict"], "accepted");
    // 20,000 short names and the long one give 20,001 warnings. Unknown keys are listed one by
    // one, unlike bad Index entries, which are summed up after the tenth.
    EXPECT_EQ(document["warnings"].size(), static_cast<Json::ArrayIndex>(kUnknown + 1));
    // Finding it by the full name shows that "key" holds all 8388608 bytes, while the name inside
    // "message" is cut.
    const Json::Value* cut = FindWarning(document, 0, longName);
    ASSERT_NE(cut, nullptr);
    // The failure text is cut to 200 characters, so that a broken cut does not print megabytes.
    EXPECT_NE((*cut)["message"].asString().find("(8388608 bytes, cut) is not a key the module reads"), std::string::npos)
        << (*cut)["message"].asString().substr(0, 200);
    EXPECT_LT((*cut)["message"].asString().size(), 200u);
}

TEST(HarvexPolicy, RefusesUsageErrors)
{
    // Without " check ", unlike PolicyTool, because the command word is part of what varies here.
    const std::string tool = Quote(testsupport::BinDir() + "/" + testsupport::ProgramFileName("harvex-policy"));
    // Left unquoted on purpose of splitting: the shell turns each text into separate arguments, so
    // the last one passes two files and the first passes none.
    for (const std::string args : {"", "verify x.json", "check", "check a.json b.json"})
    {
        SCOPED_TRACE(args);
        std::string errors;
        EXPECT_EQ(testsupport::RunCommand(tool + " " + args, &errors, true), 2);
        // A missing file gives exit status 2 as well, so this hint is what shows that the
        // arguments were refused and not the file.
        EXPECT_NE(errors.find("Try 'harvex-policy --help'"), std::string::npos) << errors;
    }
}

}  // namespace

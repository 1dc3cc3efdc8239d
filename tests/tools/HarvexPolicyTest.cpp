#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

// Two tasks: one enabled whose FilePath gets its final separator, whose "Mobilesize" text has
// trailing letters; one whose "Enable" is the JSON literal true (so disabled: its path is not
// checked) and whose number and absent keys read as empty.
const char* const kGoodPolicy = R"(// comments are allowed
{"Logs": [
  {"ReportDataTyPe": "fw", "Enable": "1", "FileName": "fw", "FilePath": "\\data\\fw", "LogName": "current.log",
   "Mobilesize": "3x", "RegistryLocation": "\\fw", "SpliteStringRule": "||", "Index": "0;1", "Matchrule": "fw_*.log"},
  {"ReportDataTyPe": "off", "Enable": true, "FilePath": "..\\outside", "Mobilesize": 2}
]})";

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

const char* const kTask =
    R"({"ReportDataTyPe": "fw", "Enable": "1", "FileName": "fw", "FilePath": "/data/fw/", "LogName": "a.log",)"
    R"( "Mobilesize": "1", "Matchrule": "*.log"})";

std::string Quote(const std::string& text)
{
    return testsupport::ShellQuote(text);
}

enum class Input { File, Stdin, Missing, Directory };

struct Row
{
    const char* name;
    std::string policy;
    Input input;
    int exitCode;
    std::vector<std::string> expected;  // each somewhere in standard output
    std::string exactOutput;            // all of standard output, when given
};

TEST(HarvexPolicy, ChecksPolicyFiles)
{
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
          "task 2: refused: Mobilesize must be at least 1", "task 3: accepted",
          "4 elements: 2 accepted, 2 refused, 0 unreadable\n"},
         ""},
        {"tasks sharing a folder or a key, and the channel's home",
         R"({"Logs": [)" + task + R"(,)"
         R"( {"ReportDataTyPe": "in", "Enable": "1", "FileName": "fw", "FilePath": "/DATA/fw/x", "LogName": "a.log",)"
         R"(  "Mobilesize": "1", "RegistryLocation": "\\in"},)"
         R"( {"ReportDataTyPe": "key", "Enable": "1", "FileName": "fw", "FilePath": "/k/", "LogName": "a.log",)"
         R"(  "Mobilesize": "1"},)"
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
         R"({"id": -1, "version": 2, "content": "/* a comment */ {\"Logs\": [{\"ReportDataTyPe\": \"s\"}]}"})",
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
    testsupport::TempDir dir;
    const std::string tool = Quote(testsupport::BinDir() + "/" + testsupport::ProgramFileName("harvex-policy")) + " check ";
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string file = dir.file("policy.json");
        testsupport::WriteFile(file, row.policy);
        std::string command;
        switch (row.input)
        {
        case Input::File: command = tool + Quote(file); break;
        case Input::Stdin: command = tool + "- < " + Quote(file); break;
        case Input::Missing: command = tool + Quote(dir.file("absent.json")); break;
        case Input::Directory: command = tool + Quote(dir.path()); break;
        }
        std::string output;
        EXPECT_EQ(testsupport::RunCommand(command + testsupport::kDiscardStderr, &output), row.exitCode) << output;
        if (!row.exactOutput.empty())
        {
            EXPECT_EQ(output, row.exactOutput);
        }
        for (const std::string& text : row.expected)
            EXPECT_NE(output.find(text), std::string::npos) << "lacks: " << text << "\n" << output;
    }
}

TEST(HarvexPolicy, RefusesUsageErrors)
{
    const std::string tool = Quote(testsupport::BinDir() + "/" + testsupport::ProgramFileName("harvex-policy"));
    for (const std::string args : {"", "verify x.json", "check", "check a.json b.json"})
    {
        SCOPED_TRACE(args);
        std::string errors;
        EXPECT_EQ(testsupport::RunCommand(tool + " " + args, &errors, true), 2);
        EXPECT_NE(errors.find("Try 'harvex-policy --help'"), std::string::npos) << errors;
    }
}

}  // namespace

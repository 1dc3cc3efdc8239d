/*
 * Tests the path from a policy text to its tasks: the text is parsed, the array under "Logs" is
 * walked, and each element reaches a callback as a filled task, or as null when it cannot be read.
 * The first table drives the whole path; further tests take single steps, such as parsing, turning
 * one object into a map of texts, reading one member and converting decimals. Text that cannot be
 * parsed must end in no tasks rather than an exception, while a parsed top level of the wrong kind
 * throws from the lookup of "Logs".
 */
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "CommonUtil/TextNumber.h"
#include "policy/PolicyJson.h"
#include "support/TestSupport.h"

namespace {

using namespace std::string_literals;

// One expected element of "Logs": a task, or nullopt for an unreadable element.
using ExpectedElement = std::optional<LogTaskConfig>;

// Compares field by field so that a failure names the field. A field added to LogTaskConfig needs
// its line here, or the tables would not notice a wrong value in it.
void ExpectSameTask(const LogTaskConfig& expected, const LogTaskConfig& actual)
{
    EXPECT_EQ(expected.ReportDataTyPe, actual.ReportDataTyPe);
    EXPECT_EQ(expected.Enable, actual.Enable);
    EXPECT_EQ(expected.FileName, actual.FileName);
    EXPECT_EQ(expected.FilePath, actual.FilePath);
    EXPECT_EQ(expected.LogName, actual.LogName);
    EXPECT_EQ(expected.Mobilesize, actual.Mobilesize);
    EXPECT_EQ(expected.RegistryLocation, actual.RegistryLocation);
    EXPECT_EQ(expected.SpliteStringRule, actual.SpliteStringRule);
    EXPECT_EQ(expected.Index, actual.Index);
    EXPECT_EQ(expected.Matchrule, actual.Matchrule);
}

// Collects what the callback gets. The task is copied, so the result does not depend on how long
// the pointer stays valid; a null pointer becomes nullopt and keeps its place in the list.
std::vector<ExpectedElement> ReadAll(const std::string& policy)
{
    std::vector<ExpectedElement> elements;
    ReadPolicyTasks(policy, [&](unsigned index, const LogTaskConfig* task) {
        EXPECT_EQ(elements.size(), index) << "elements must arrive in array order";
        elements.push_back(task ? ExpectedElement(*task) : std::nullopt);
    });
    return elements;
}

// Takes a plain function pointer, to which only lambdas without captures convert, so rows can fill
// fields with constants but not with local variables.
LogTaskConfig Task(void (*fill)(LogTaskConfig&))
{
    LogTaskConfig task;
    fill(task);
    return task;
}

LogTaskConfig EnableTask(bool enable)
{
    LogTaskConfig task;
    task.Enable = enable;
    return task;
}

LogTaskConfig MobilesizeTask(std::int32_t size)
{
    LogTaskConfig task;
    task.Mobilesize = size;
    return task;
}

LogTaskConfig FileNameTask(const std::string& name)
{
    LogTaskConfig task;
    task.FileName = name;
    return task;
}

const LogTaskConfig kEmptyTask;

// One policy text and what each element of its "Logs" must give, in array order. An empty list
// means that the callback is not called at all.
struct PolicyRow
{
    const char* name;
    std::string policy;
    std::vector<ExpectedElement> expected;
};

TEST(PolicyJsonTest, ReadsTheTasksOfAPolicyText)
{
    // An element is unreadable (nullopt) when it is no object or has no member with a non-empty
    // name: {} and {"":1} fail, while {"Other":5} gives an empty task. In the raw strings "\\fp\\"
    // is the JSON escape for \fp\.
    const std::vector<PolicyRow> rows = {
        {"every key lands in its own field",
         R"({"Logs":[{"ReportDataTyPe":"T","Enable":"1","FileName":"fn","FilePath":"\\fp\\",
             "LogName":"ln","Mobilesize":"3","RegistryLocation":"rl","SpliteStringRule":"||",
             "Index":"0;2","Matchrule":"*.log","Other":"x"}]})",
         {Task([](LogTaskConfig& t) {
             t.ReportDataTyPe = "T";
             t.Enable = true;
             t.FileName = "fn";
             t.FilePath = "\\fp\\";
             t.LogName = "ln";
             t.Mobilesize = 3;
             t.RegistryLocation = "rl";
             t.SpliteStringRule = "||";
             t.Index = "0;2";
             t.Matchrule = "*.log";
         })}},
        {"Enable is true only for the text 1",
         R"({"Logs":[{"Enable":"1"},{"Enable":"true"},{"Enable":"01"},{"Enable":" 1"},
             {"Enable":1},{"Enable":true},{"Enable":""},{"Enable":"1 "}]})",
         {EnableTask(true), EnableTask(false), EnableTask(false), EnableTask(false), EnableTask(false),
          EnableTask(false), EnableTask(false), EnableTask(false)}},
        {"Mobilesize reads as atoi does",
         R"({"Logs":[{"Mobilesize":"12abc"},{"Mobilesize":"-3"},{"Mobilesize":"abc"},{"Mobilesize":12},
             {"Mobilesize":" \t+7"},{"Mobilesize":""}]})",
         {MobilesizeTask(12), MobilesizeTask(-3), MobilesizeTask(0), MobilesizeTask(0), MobilesizeTask(7),
          MobilesizeTask(0)}},
        {"object-valued members read in the styled form",
         R"({"Logs":[{"Matchrule":{"a":"b"}},{"Index":{"a":{"b":"c"},"d":"e"}}]})",
         {Task([](LogTaskConfig& t) { t.Matchrule = "{\n   \"a\" : \"b\"\n}\n"; }),
          Task([](LogTaskConfig& t) {
              // The JSON library writes the nested object out again, with three blanks per level
              // and a line break at the end, so other writer settings would change the text of the
              // field.
              t.Index = "{\n   \"a\" : {\n      \"b\" : \"c\"\n   },\n   \"d\" : \"e\"\n}\n";
          })}},
        {"numbers, booleans, null and arrays read as empty",
         R"({"Logs":[{"FileName":5,"FilePath":true,"LogName":null,"Index":[1,2],"Matchrule":false,
             "ReportDataTyPe":1.5}]})",
         {kEmptyTask}},
        {"unreadable elements in the middle do not stop the reading",
         R"({"Logs":[{"FileName":"first"},"text",5,null,[{"FileName":"x"}],{},{"":1},true,
             {"FileName":"last"}]})",
         {FileNameTask("first"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt, std::nullopt, FileNameTask("last")}},
        {"an empty name beside a real member is skipped",
         R"({"Logs":[{"":"ignored","FileName":"kept"}]})",
         {FileNameTask("kept")}},
        {"a task without any task key is read with every field empty",
         R"({"Logs":[{"Other":5}]})",
         {kEmptyTask}},
        {"comments are allowed",
         "// policy\n{ /* tasks */ \"Logs\": [\n  // first\n  {\"FileName\": \"a\" /* name */},\n"
         "  {\"FileName\": \"b\"} // second\n]}\n",
         {FileNameTask("a"), FileNameTask("b")}},
        {"values never carry over into the next task",
         R"({"Logs":[{"FilePath":"\\one\\","FileName":"a"},{"FileName":"b"}]})",
         {Task([](LogTaskConfig& t) {
             t.FilePath = "\\one\\";
             t.FileName = "a";
         }),
          FileNameTask("b")}},
        {"keys are matched with regard to case",
         R"({"Logs":[{"ReportDataType":"T","filename":"f","FileName":"F"}]})",
         {FileNameTask("F")}},
        {"a name given twice counts with its last value",
         R"({"Logs":[{"FileName":"a","FileName":"b"}]})",
         {FileNameTask("b")}},
        {"escapes are resolved, \\u giving UTF-8 bytes",
         R"({"Logs":[{"FileName":"caf\u00e9","LogName":"a\tb\"c","Index":"x\u0000y"}]})",
         {Task([](LogTaskConfig& t) {
             t.FileName = "caf\xC3\xA9";
             t.LogName = "a\tb\"c";
             // The s suffix keeps all three characters; a plain literal would end at the NUL.
             t.Index = "x\0y"s;
         })}},
        {"bytes of other code pages are kept as they are",
         "{\"Logs\":[{\"FileName\":\"caf\xE9\",\"LogName\":\"\xC4\xE3\xBA\xC3.log\",\"Index\":\"\xED\xA0\x80\"}]}",
         {Task([](LogTaskConfig& t) {
             // None of these three texts is valid UTF-8, so a reader that checked or converted the
             // encoding would refuse or alter them.
             t.FileName = "caf\xE9";
             t.LogName = "\xC4\xE3\xBA\xC3.log";
             t.Index = "\xED\xA0\x80";
         })}},
        {"other members of the top level are ignored",
         R"({"Version":3,"Logs":[{"FileName":"a"}],"More":{"Logs":[]}})",
         {FileNameTask("a")}},
        {"Logs as an object gives no elements", R"({"Logs":{"FileName":"a"}})", {}},
        {"Logs as a string gives no elements", R"({"Logs":"[]"})", {}},
        {"Logs empty gives no elements", R"({"Logs":[]})", {}},
        {"no Logs gives no elements", R"({"logs":[{"FileName":"a"}]})", {}},
        {"a null top level gives no elements", "null", {}},
        {"invalid JSON gives no elements", R"({"Logs":[{"FileName":"a"}])", {}},
        {"text after the top level is not read", R"({"Logs":[{"FileName":"a"}]} x)", {FileNameTask("a")}},
        {"empty text gives no elements", "", {}},
        {"white space only gives no elements", " \n", {}},
    };

    for (const PolicyRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::vector<ExpectedElement> actual = ReadAll(row.policy);
        // ASSERT, as the loop below indexes both lists with the same i. It ends the whole test, so
        // the rows after a failing one do not run.
        ASSERT_EQ(row.expected.size(), actual.size());
        for (std::size_t i = 0; i < actual.size(); ++i)
        {
            SCOPED_TRACE("element " + std::to_string(i));
            // Both sides must agree on readability before either is dereferenced; two unreadable
            // elements have nothing more to compare.
            ASSERT_EQ(row.expected[i].has_value(), actual[i].has_value());
            if (actual[i])
                ExpectSameTask(*row.expected[i], *actual[i]);
        }
    }
}

TEST(PolicyJsonTest, TopLevelThatIsNoObjectRaisesFromTheLookupOfLogs)
{
    // JsonCpp throws LogicError when a value that is neither null nor an object is asked for a
    // member by name. Null counts as an empty object there, which is why it stands among the rows
    // above that give no elements.
    for (const char* policy : {R"([{"Logs":[]}])", "5", R"("Logs")", "true"})
    {
        SCOPED_TRACE(policy);
        bool called = false;
        EXPECT_THROW(ReadPolicyTasks(policy, [&](unsigned, const LogTaskConfig*) { called = true; }),
                     Json::LogicError);
        EXPECT_FALSE(called);
    }
}

// The expected map is compared for unreadable texts too: they must leave the map empty, not
// untouched.
struct MapRow
{
    const char* name;
    std::string text;
    bool readable;
    FieldMap expected;
};

TEST(PolicyJsonTest, JsonStringToMapReadsOneTaskObject)
{
    // A member that is neither string nor object stays in the map with an empty text, as "n":7
    // does, whereas an empty name is dropped. If no member is left, the text counts as unreadable.
    const std::vector<MapRow> rows = {
        {"members as texts", R"({"b":"2","a":"1","n":7,"o":{"k":"v"}})", true,
         {{"a", "1"}, {"b", "2"}, {"n", ""}, {"o", "{\n   \"k\" : \"v\"\n}\n"}}},
        {"empty name skipped", R"({"":"x","a":"1"})", true, {{"a", "1"}}},
        {"only an empty name", R"({"":"x"})", false, {}},
        {"no members", "{}", false, {}},
        {"null", "null", false, {}},
        {"string", R"("a")", false, {}},
        {"number", "5", false, {}},
        {"array", R"([{"a":"1"}])", false, {}},
        {"not JSON", "{a:1}", false, {}},
        {"empty", "", false, {}},
    };
    for (const MapRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Starts with a foreign entry, so a reader that only adds to the map, or returns early
        // without clearing it, fails.
        FieldMap fields = {{"stale", "left from the last task"}};
        EXPECT_EQ(row.readable, JsonStringToMap(row.text, fields));
        EXPECT_EQ(row.expected, fields);
    }
}

TEST(PolicyJsonTest, NestingBeyondTheReadersLimitFailsWithoutThrowing)
{
    // JsonCpp's reader throws once nesting passes its limit, by default 1000 levels. ParseJsonText
    // has to turn that into false, and the two functions tested after it must not let the
    // exception out either.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    Json::Value value;
    EXPECT_FALSE(ParseJsonText(deep, value));

    FieldMap fields;
    EXPECT_FALSE(JsonStringToMap("{\"a\":" + deep + "}", fields));

    bool called = false;
    ReadPolicyTasks("{\"Logs\":" + deep + "}", [&](unsigned, const LogTaskConfig*) { called = true; });
    EXPECT_FALSE(called);
}

// Policy texts as the module gets them (the content of an envelope, or the string it held): any
// depth and a cut-off text give no tasks and one error line, or, within the reader's limit,
// the tasks they hold; nothing escapes as an exception.
TEST(PolicyJsonTest, ReadsPolicyTextsOfAnyDepthWithoutThrowing)
{
    const auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // objects(2) gives {"a":{"a":1}}: one opening part per level, then as many closing braces.
    const auto objects = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += R"({"a":)";
        return text + "1" + std::string(depth, '}');
    };
    const std::string task = R"({"ReportDataTyPe": "t", "Enable": "1"})";
    struct Row
    {
        const char* name;
        std::string content;
        unsigned elements;  // elements of "Logs" read
        bool refused;       // one error line: the text is no policy
    };
    // The limit shows between the rows: 900 nested arrays inside a task are read, 1,000 under
    // "Logs" are not. One fault costs the whole text, so "a task cut off" gives 0 elements
    // although its first task is complete. Brackets inside a string are characters, not nesting.
    const std::vector<Row> rows = {
        {"Logs an array 1,000 deep", R"({"Logs": )" + arrays(1000) + "}", 0, true},
        {"Logs an array 100,000 deep", R"({"Logs": )" + arrays(100000) + "}", 0, true},
        {"a task member of objects 100,000 deep", R"({"Logs": [{"ReportDataTyPe": )" + objects(100000) + "}]}", 0,
         true},
        {"the top level an array 100,000 deep", arrays(100000), 0, true},
        {"a deep text cut off", R"({"Logs": [)" + std::string(100000, '{'), 0, true},
        {"a task cut off", R"({"Logs": [)" + task + R"(, {"ReportDataTyPe": "u")", 0, true},
        {"nesting within the limit keeps every task", R"({"Logs": [)" + task + R"(, {"deep": )" + arrays(900) + "}]}",
         2, false},
        {"a deep array given as a string member stays text", R"({"Logs": [{"Index": ")" + arrays(100000) + R"("}]})",
         1, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Declared inside the loop, so each row counts only the lines of its own call.
        testsupport::CapturedLog log;
        unsigned elements = 0;
        EXPECT_NO_THROW(ReadPolicyTasks(row.content, [&](unsigned, const LogTaskConfig*) { ++elements; }));
        EXPECT_EQ(elements, row.elements);
        // This count pins the message, the next one that no other line came with it; an accepted
        // text logs nothing.
        EXPECT_EQ(log.Count("policy text is not valid JSON, no tasks: ", "ReadPolicyTasks"), row.refused ? 1u : 0u);
        EXPECT_EQ(log.Lines().size(), row.refused ? 1u : 0u);
    }
}

TEST(PolicyJsonTest, ParseJsonTextOverwritesTheValue)
{
    // Starts as a string to show that the old kind of value is replaced. The parse is checked with
    // ASSERT because asking a string for "a" would throw.
    Json::Value value("old");
    ASSERT_TRUE(ParseJsonText(R"(/* c */ {"a": 1})", value));
    EXPECT_TRUE(value.isObject());
    EXPECT_EQ(1, value["a"].asInt());
}

struct MemberRow
{
    const char* name;
    std::string object;
    std::string member;
    std::string expected;
};

TEST(PolicyJsonTest, GetJsonMemberTextGivesTheDefaultForAnythingButStringsAndObjects)
{
    // Not empty, so that the default can be told from a member holding the empty string.
    const std::string fallback = "DEFAULT";
    const std::vector<MemberRow> rows = {
        {"string", R"({"a":"x"})", "a", "x"},
        {"empty string is not the default", R"({"a":""})", "a", ""},
        {"object", R"({"a":{}})", "a", "{}\n"},
        {"number", R"({"a":1})", "a", fallback},
        {"boolean", R"({"a":false})", "a", fallback},
        {"null member", R"({"a":null})", "a", fallback},
        {"array", R"({"a":["x"]})", "a", fallback},
        {"absent", R"({"a":"x"})", "b", fallback},
        {"empty name", R"({"":"x"})", "", fallback},
        {"null object", "null", "a", fallback},
        {"array instead of object", R"(["a"])", "a", fallback},
        {"string instead of object", R"("a")", "a", fallback},
    };
    for (const MemberRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        Json::Value object;
        ASSERT_TRUE(ParseJsonText(row.object, object));
        EXPECT_EQ(row.expected, GetJsonMemberText(row.member, object, fallback));
    }
}

struct MobilesizeRow
{
    const char* name;
    std::string text;
    std::int32_t expected;
};

TEST(PolicyJsonTest, DecimalFromTextClampsAndStopsAtTheFirstNonDigit)
{
    constexpr std::int32_t highest = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    // The s suffix keeps the texts with a NUL at full length, and "1\0" "2" is split because \02
    // would be read as one octal escape. Values are clamped, not wrapped: 2147483648, one above
    // the largest, gives 2147483647. The number of digits is no limit, as 24 digits with leading
    // zeros give 12.
    const std::vector<MobilesizeRow> rows = {
        {"plain", "42", 42},
        {"all white space kinds", " \t\n\v\f\r5", 5},
        {"sign without digits", "-", 0},
        {"sign then blank", "- 3", 0},
        {"two signs", "+-3", 0},
        {"NUL ends the digits", "1\0" "2"s, 1},
        {"leading NUL", "\0" "9"s, 0},
        {"largest", "2147483647", highest},
        {"smallest", "-2147483648", lowest},
        {"above the largest", "2147483648", highest},
        {"far above", "99999999999999999999999", highest},
        {"below the smallest", "-2147483649", lowest},
        {"leading zeros", "000000000000000000000012", 12},
    };
    for (const MobilesizeRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, DecimalFromText(row.text));
    }
}

} // namespace

// The checker names unknown keys from this list: each name must be one TaskFromFields reads, and
// a name differing only in letter case must not be.
TEST(PolicyJsonTest, TaskKeyNamesAreTheNamesTaskFromFieldsReads)
{
    // Joins the ten fields into one text, so that a change in any of them shows in a single
    // comparison.
    const auto shown = [](const LogTaskConfig& task) {
        return std::to_string(task.Enable) + "|" + task.FileName + "|" + task.FilePath + "|" + task.LogName + "|" +
               std::to_string(task.Mobilesize) + "|" + task.RegistryLocation + "|" + task.ReportDataTyPe + "|" +
               task.SpliteStringRule + "|" + task.Index + "|" + task.Matchrule;
    };
    const std::string empty = shown(TaskFromFields({}));
    const std::vector<std::string>& names = TaskKeyNames();
    // Ties the list to the ten fields joined above; a new key has to be added to both.
    EXPECT_EQ(names.size(), 10u);
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        // The value "1" changes whichever field the key fills: a text field, Enable, which is true
        // only for this text, or Mobilesize, which becomes 1 instead of 0.
        EXPECT_NE(shown(TaskFromFields({{name, "1"}})), empty);
        // Each name must hold a capital letter, or lower equals name and the last check fails.
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(shown(TaskFromFields({{lower, "1"}})), empty);
    }
}

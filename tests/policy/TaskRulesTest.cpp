/*
 * Tests the check that decides whether a single task may run. Table rows start from a task that
 * passes and change one field, so the reason for a refusal must name that field; an accepted task
 * gets a final separator on its FilePath and is otherwise left alone. Further tests cover the
 * limit on Index entries and, by listing the build folder and a real installation, that no name
 * put into the host directory can become a data directory. That listing runs shell commands and
 * needs a finished build and cmake.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DynamicLibrary.h"
#include "platform/HostFiles.h"
#include "policy/TaskRules.h"
#include "support/TaskSetup.h"
#include "support/TestSupport.h"

namespace {

using namespace std::string_literals;

// A task that may run; each row changes one field of it.
LogTaskConfig RunnableTask()
{
    // FilePath and other fields not set here keep the values testsupport gives them. The table
    // relies on FilePath being \data\product\, which accepted rows for other fields expect back.
    testsupport::TaskSetup setup;
    setup.reportType = "T";
    setup.fileName = "product";
    setup.index = "0;1";
    setup.matchrule = "*.log";
    return testsupport::TaskConfig(setup);
}

// The field a row changes. A new value needs its case in KeyOf and in the switch that fills the
// task, otherwise the row tests the unchanged task.
enum class Field
{
    FilePath,
    FileName,
    LogName,
    Matchrule,
    Mobilesize,
    RegistryLocation
};

const char* KeyOf(Field field)
{
    switch (field)
    {
    case Field::FilePath: return "FilePath";
    case Field::FileName: return "FileName";
    case Field::LogName: return "LogName";
    case Field::Matchrule: return "Matchrule";
    case Field::Mobilesize: return "Mobilesize";
    case Field::RegistryLocation: return "RegistryLocation";
    }
    // Reached by none of the fields listed. An empty key would be found in any reason, so a new
    // field needs its case above.
    return "";
}

struct RuleRow
{
    const char* name;
    Field field;
    std::string text;        // the field's text (Mobilesize: its decimal value)
    bool refused;
    std::string filePathAfter; // for accepted rows; refused rows keep the text they had
};

// Asks the program's own list instead of the platform, so the row about the unit's folder follows
// HostOwnedNames: refused when "lib" is in it, accepted otherwise.
static bool ShipsLibFolder()
{
    const std::vector<std::string>& names = HostOwnedNames();
    return std::find(names.begin(), names.end(), "lib") != names.end();
}

// Texts holding a NUL are written with the s suffix, or the literal would end there and the row
// would test a shorter text. They are refused in each of the five text fields tried: a C string
// call stops at the NUL and would see another name than the one checked.
TEST(TaskRulesTest, RefusesUnsafeTasksAndEndsFilePathWithASeparator)
{
    // A path is judged by its components. Single dots and empty ones are skipped, and only the
    // first real one is held against the reserved names, without regard to case: "/./Log/x" is
    // refused, "/data/log" is not. A component ".." is refused at any depth. The text itself is
    // not tidied, it only gains a missing separator: "/./data/." becomes "/./data/./". A path
    // holding a backslash gets a backslash, otherwise a slash.
    const std::vector<RuleRow> rows = {
        // FilePath: accepted, given its final separator in the style it uses.
        {"backslashes, final separator kept", Field::FilePath, "\\data\\product\\", false, "\\data\\product\\"},
        {"slashes, final separator kept", Field::FilePath, "/data/", false, "/data/"},
        {"backslash appended", Field::FilePath, "\\data", false, "\\data\\"},
        {"slash appended", Field::FilePath, "/data/product", false, "/data/product/"},
        {"mixed style gets a backslash", Field::FilePath, "/data\\product", false, "/data\\product\\"},
        {"dot components ignored", Field::FilePath, "/./data/.", false, "/./data/./"},
        {"doubled separators ignored", Field::FilePath, "//data//x", false, "//data//x/"},
        {"a folder named like log but longer", Field::FilePath, "\\logs", false, "\\logs\\"},
        {"log deeper down is not the log folder", Field::FilePath, "/data/log", false, "/data/log/"},
        {"dots inside a name", Field::FilePath, "/..data../a..b", false, "/..data../a..b/"},
        // FilePath: refused.
        {"empty", Field::FilePath, "", true, ""},
        {"relative", Field::FilePath, "data\\", true, ""},
        {"drive letter", Field::FilePath, "C:\\data\\", true, ""},
        {"parent at the start", Field::FilePath, "\\..\\data\\", true, ""},
        {"parent in the middle", Field::FilePath, "/data/../other/", true, ""},
        {"parent at the end without separator", Field::FilePath, "/data/..", true, ""},
        {"parent between mixed separators", Field::FilePath, "\\data/..\\x", true, ""},
        {"host directory, backslash", Field::FilePath, "\\", true, ""},
        {"host directory, slash", Field::FilePath, "/", true, ""},
        {"host directory through a dot", Field::FilePath, "\\.\\", true, ""},
        {"host directory, doubled", Field::FilePath, "//", true, ""},
        {"host directory through dots only", Field::FilePath, "/./.", true, ""},
        {"the log folder", Field::FilePath, "\\log\\", true, ""},
        {"the log folder without separator", Field::FilePath, "/log", true, ""},
        {"inside the log folder, other case", Field::FilePath, "/LOG/product/", true, ""},
        {"the log folder behind a dot", Field::FilePath, "/./Log/x", true, ""},
        {"the log folder behind a doubled separator", Field::FilePath, "//log//", true, ""},
        {"a NUL cuts the path short", Field::FilePath, "/data/..\0"s, true, ""},
        // FilePath: the host's own files and folders, the collector would delete what it finds there.
        {"the channel's home", Field::FilePath, "/tavrix/", true, ""},
        {"the channel's output folder", Field::FilePath, "/tavrix/out/", true, ""},
        {"the channel's home, other case", Field::FilePath, "\\TavRix\\out", true, ""},
        // The service unit's folder of an installed host, where the system has one (not Windows).
        {"the unit's folder", Field::FilePath, "/lib/systemd/system/", ShipsLibFolder(), ShipsLibFolder() ? "" : "/lib/systemd/system/"},
        {"the registry store", Field::FilePath, "/registry.db", true, ""},
        {"the store's journal", Field::FilePath, "\\Registry.DB-wal\\", true, ""},
        {"the host's lock file", Field::FilePath, "/harvex-host.lock/", true, ""},
        {"the module", Field::FilePath, "/" + LibraryFileName("HarvexDLL") + "/x", true, ""},
        {"a tool behind a dot", Field::FilePath, "/./" + testsupport::ProgramFileName("harvex-policy"), true, ""},
        {"a name like the channel's home but longer", Field::FilePath, "/tavrix2/", false, "/tavrix2/"},
        {"the channel's name deeper down", Field::FilePath, "/data/tavrix/", false, "/data/tavrix/"},
        {"lib deeper down", Field::FilePath, "/data/lib", false, "/data/lib/"},
        // FileName and LogName: one plain name.
        {"FileName plain with dots", Field::FileName, "product.v2", false, "\\data\\product\\"},
        {"FileName starting with two dots", Field::FileName, "..product", false, "\\data\\product\\"},
        {"FileName empty", Field::FileName, "", true, ""},
        {"FileName dot", Field::FileName, ".", true, ""},
        {"FileName parent", Field::FileName, "..", true, ""},
        {"FileName with slash", Field::FileName, "a/b", true, ""},
        {"FileName with backslash", Field::FileName, "a\\b", true, ""},
        {"FileName only a separator", Field::FileName, "\\", true, ""},
        {"FileName parent behind a NUL", Field::FileName, "..\0x"s, true, ""},
        {"LogName plain", Field::LogName, "current.log", false, "\\data\\product\\"},
        {"LogName empty", Field::LogName, "", true, ""},
        {"LogName dot", Field::LogName, ".", true, ""},
        {"LogName parent", Field::LogName, "..", true, ""},
        {"LogName with slash", Field::LogName, "../../x.log", true, ""},
        {"LogName with backslash", Field::LogName, "sub\\x.log", true, ""},
        {"LogName with a NUL", Field::LogName, "x.log\0"s, true, ""},
        // Matchrule: a pattern within the log directory.
        {"Matchrule empty matches nothing but may run", Field::Matchrule, "", false, "\\data\\product\\"},
        {"Matchrule wildcards", Field::Matchrule, "app?*.log", false, "\\data\\product\\"},
        {"Matchrule with backslash", Field::Matchrule, "..\\*.log", true, ""},
        {"Matchrule with slash", Field::Matchrule, "sub/*.log", true, ""},
        {"Matchrule with a NUL", Field::Matchrule, "*\0.log"s, true, ""},
        // Mobilesize: the split must advance.
        {"Mobilesize 1", Field::Mobilesize, "1", false, "\\data\\product\\"},
        {"Mobilesize largest", Field::Mobilesize, std::to_string(std::numeric_limits<std::int32_t>::max()), false,
         "\\data\\product\\"},
        // RegistryLocation: a key of the module's own that the store can make.
        {"RegistryLocation one name", Field::RegistryLocation, "\\fw", false, "\\data\\product\\"},
        {"RegistryLocation two names", Field::RegistryLocation, "\\fw\\sub", false, "\\data\\product\\"},
        {"RegistryLocation trailing separators dropped", Field::RegistryLocation, "\\fw\\\\", false,
         "\\data\\product\\"},
        {"RegistryLocation empty: the base key", Field::RegistryLocation, "", false, "\\data\\product\\"},
        {"RegistryLocation a slash is part of a name", Field::RegistryLocation, "\\fw/a", false,
         "\\data\\product\\"},
        {"RegistryLocation extends the base key's name", Field::RegistryLocation, "fw", true, ""},
        {"RegistryLocation slash is no separator", Field::RegistryLocation, "/fw", true, ""},
        {"RegistryLocation empty name at the start", Field::RegistryLocation, "\\\\fw", true, ""},
        {"RegistryLocation empty name inside", Field::RegistryLocation, "\\fw\\\\sub", true, ""},
        {"RegistryLocation with a NUL", Field::RegistryLocation, "\\fw\0x"s, true, ""},
        {"Mobilesize 0", Field::Mobilesize, "0", true, ""},
        {"Mobilesize negative", Field::Mobilesize, "-1", true, ""},
        {"Mobilesize smallest", Field::Mobilesize, std::to_string(std::numeric_limits<std::int32_t>::min()), true,
         ""},
    };

    for (const RuleRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A fresh task that passes, so no change carries over from the row before and only the
        // chosen field can cause a refusal.
        LogTaskConfig task = RunnableTask();
        switch (row.field)
        {
        case Field::FilePath: task.FilePath = row.text; break;
        case Field::FileName: task.FileName = row.text; break;
        case Field::LogName: task.LogName = row.text; break;
        case Field::Matchrule: task.Matchrule = row.text; break;
        // These rows carry the number as text. Each lies within 32 bits, the two extremes
        // included, so the cast keeps the value.
        case Field::Mobilesize: task.Mobilesize = static_cast<std::int32_t>(std::stoll(row.text)); break;
        case Field::RegistryLocation: task.RegistryLocation = row.text; break;
        }
        // Taken after the switch, since FilePath rows set it there, and before the check, which
        // may append to it.
        const std::string filePathBefore = task.FilePath;

        const std::string reason = CheckTaskConfig(task);

        if (row.refused)
        {
            // Looks for the key and not the full wording, so a message may be reworded as long as
            // it names the field.
            EXPECT_NE(std::string::npos, reason.find(KeyOf(row.field))) << "reason: " << reason;
            EXPECT_EQ(filePathBefore, task.FilePath);
            continue;
        }
        EXPECT_EQ("", reason);
        EXPECT_EQ(row.filePathAfter, task.FilePath);
        // A second check of the normalised task changes nothing.
        EXPECT_EQ("", CheckTaskConfig(task));
        EXPECT_EQ(row.filePathAfter, task.FilePath);
    }
}

// Each Index entry is a record column that may take a long field again: more than 1000 of them
// are refused. Entries are counted as the collector reads them (blank and empty ones are none).
TEST(TaskRulesTest, RefusesAnIndexOfMoreThanAThousandEntries)
{
    // entries(3, "0") gives "0;0;0", without a separator before the first entry or after the last.
    const auto entries = [](int count, const std::string& entry) {
        std::string index;
        for (int i = 0; i < count; ++i)
            index += (i == 0 ? "" : ";") + entry;
        return index;
    };
    struct Row
    {
        const char* name;
        std::string index;
        bool refused;
    };
    // The limit is on the number of entries, not on their length or value: 100,000 digits are one
    // entry, and a repeated column counts each time. In the mixed row 1000 entries are followed by
    // empty ones and 500 blank ones, and the count stays at 1000.
    const std::vector<Row> rows = {
        {"1000 entries", entries(1000, "0"), false},
        {"1001 entries", entries(1001, "0"), true},
        {"20,000 entries", entries(20000, "0"), true},
        {"1001 entries with blanks around them", entries(1001, " 7\t"), true},
        {"1000 entries among empty and blank ones", entries(1000, "3") + ";;" + entries(500, " ") + ";", false},
        {"one long entry", std::string(100000, '1'), false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogTaskConfig task = RunnableTask();
        task.Index = row.index;
        const std::string reason = CheckTaskConfig(task);
        // The whole message is compared here, so the number it gives is held to the limit too.
        if (row.refused)
            EXPECT_EQ(reason, "Index must not have more than 1000 entries");
        else
            EXPECT_EQ(reason, "");
    }
}

// The collector empties its data directory: none of what a build or an install puts into the
// host directory may become one, whatever tool or folder is added to them later.
TEST(TaskRulesTest, RefusesEveryNameABuildOrAnInstallPutsIntoTheHostDirectory)
{
    testsupport::TempDir install;
    // cmake --install takes a build directory, here the parent of the folder BinDir names, and
    // copies into the temporary prefix. ASSERT, because after a failed installation the listing
    // would lack the names this test is about.
    ASSERT_EQ(0, testsupport::RunCommand("cmake --install '" + testsupport::BinDir() + "/..' --prefix '" +
                                         install.path() + "' >/dev/null"));
    std::string names;
    // With -A, ls also gives names that start with a dot, but not "." and "..". A name present in
    // both folders is checked twice.
    ASSERT_EQ(0, testsupport::RunCommand("ls -A '" + testsupport::BinDir() + "' '" + install.path() + "'", &names));
    std::size_t checked = 0;
    std::size_t start = 0;
    // Walks the lines: end is the next line break or the end of the text, and start moves one past
    // it, which also ends the loop after a last line without a line break.
    while (start < names.size())
    {
        std::size_t end = names.find('\n', start);
        if (end == std::string::npos)
            end = names.size();
        const std::string name = names.substr(start, end - start);
        start = end + 1;
        // ls names each directory it lists on a line of its own, and a blank line between them.
        if (name.empty() || name.back() == ':')
            continue;
        SCOPED_TRACE(name);
        LogTaskConfig task = RunnableTask();
        // Files are tried in the form of a folder path too, since a task could name either.
        task.FilePath = "/" + name + "/";
        EXPECT_NE("", CheckTaskConfig(task));
        ++checked;
    }
    // Without a lower bound an empty or misread listing would pass, as the loop would have checked
    // nothing.
    EXPECT_GE(checked, 10u) << names;
}

TEST(TaskRulesTest, LeavesEveryOtherFieldAsItWas)
{
    LogTaskConfig task = RunnableTask();
    task.FilePath = "/data";
    // A disabled task is checked and has its path completed like an enabled one.
    task.Enable = false;
    ASSERT_EQ("", CheckTaskConfig(task));
    // Built anew rather than copied from the checked task, so a field the check altered shows as a
    // difference.
    LogTaskConfig expected = RunnableTask();
    expected.FilePath = "/data/";
    expected.Enable = false;
    // A field added to LogTaskConfig needs its line here as well, or a change to it goes unseen.
    EXPECT_EQ(expected.Enable, task.Enable);
    EXPECT_EQ(expected.ReportDataTyPe, task.ReportDataTyPe);
    EXPECT_EQ(expected.FileName, task.FileName);
    EXPECT_EQ(expected.FilePath, task.FilePath);
    EXPECT_EQ(expected.LogName, task.LogName);
    EXPECT_EQ(expected.Mobilesize, task.Mobilesize);
    EXPECT_EQ(expected.RegistryLocation, task.RegistryLocation);
    EXPECT_EQ(expected.SpliteStringRule, task.SpliteStringRule);
    EXPECT_EQ(expected.Index, task.Index);
    EXPECT_EQ(expected.Matchrule, task.Matchrule);
}

} // namespace

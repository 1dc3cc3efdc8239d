/*
 * Tests the check that spans a whole policy, where the verdict on a task depends on the tasks
 * checked before it. Each table row hands its tasks in order to one CPolicyCheck, which must
 * remember the folder and key of an enabled task it accepted and refuse a later task that clashes
 * with them. Disabled and refused tasks lay no claim to a folder or key, yet a disabled task still
 * has its record type compared. A second test pins the limit on element indexes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/PolicyCheck.h"
#include "support/TaskSetup.h"

namespace {

// The fields that are no parameter get values a task may run with, so a refusal comes from the
// type, folder or key under test.
LogTaskConfig Task(const std::string& type, const std::string& filePath, const std::string& registryLocation,
                   bool enable = true)
{
    testsupport::TaskSetup setup;
    setup.reportType = type;
    setup.fileName = "product";
    setup.index = "";
    setup.enabled = enable;
    setup.filePath = filePath;
    setup.matchrule = "*.log";
    LogTaskConfig task = testsupport::TaskConfig(setup);
    // Given as it is: an empty one names the base key itself, a case of its own here.
    task.RegistryLocation = registryLocation;
    return task;
}

struct PolicyRow
{
    const char* name;
    std::vector<LogTaskConfig> tasks;
    // Per task: empty when accepted, else a text its reason holds.
    std::vector<std::string> refusals;
};

TEST(PolicyCheckTest, RefusesTasksThatShareADataDirectoryOrAKey)
{
    // Folders are compared by component, whatever the letter case, separator style, dots or
    // doubled separators: "/./data//a/" holds "/data/a/b", while "/data/ab/" is apart from
    // "/data/a/". Keys clash only when equal, so "\fw\sub" may stand beside "\fw".
    const std::vector<PolicyRow> rows = {
        {"distinct folders and keys",
         {Task("a", "/data/a/", "\\a"), Task("b", "/data/b", "\\b"), Task("c", "/data/ab/", "\\a\\b")},
         {"", "", ""}},
        {"one folder written two ways",
         {Task("a", "/data/a/", "\\a"), Task("b", "\\data\\a", "\\b")},
         {"", "FilePath is, holds or lies in the data directory of the task \"a\""}},
        {"one folder in another letter case", {Task("a", "/Data/A", "\\a"), Task("b", "/data/a/", "\\b")}, {"", "FilePath"}},
        {"a folder inside the other", {Task("a", "/data/", "\\a"), Task("b", "/data/b/", "\\b")}, {"", "FilePath"}},
        {"a folder holding the other", {Task("a", "/data/a/b", "\\a"), Task("b", "/./data//a/", "\\b")}, {"", "FilePath"}},
        {"one key written two ways",
         {Task("a", "/a", "\\fw"), Task("b", "/b", "\\FW\\")},
         {"", "RegistryLocation names the same key as the task \"a\""}},
        {"the base key twice", {Task("a", "/a", ""), Task("b", "/b", "\\")}, {"", "RegistryLocation"}},
        {"a key below the other's is its own", {Task("a", "/a", "\\fw"), Task("b", "/b", "\\fw\\sub")}, {"", ""}},
        {"a disabled task shares nothing",
         {Task("a", "/data/", "\\k", false), Task("b", "/data/b", "\\k")},
         {"", ""}},
        {"a refused task shares nothing",
         {Task("a", "/tavrix/", "\\k"), Task("b", "/tavrix2/", "\\k"), Task("c", "/tavrix2/", "\\c")},
         {"FilePath must not be or lie inside \"tavrix\"", "", "FilePath"}},
        {"the first of three keeps its folder",
         {Task("a", "/d/", "\\a"), Task("b", "/d/b/", "\\b"), Task("c", "/d2/", "\\c")},
         {"", "task \"a\"", ""}},
        {"a repeated record type, even disabled",
         {Task("a", "/a", "\\a"), Task("a", "/b", "\\b", false)},
         {"", "ReportDataTyPe repeats"}},
    };
    for (const PolicyRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.tasks.size(), row.refusals.size());
        // A new object per row, since accepted tasks stay in it and would clash with those of the
        // next row.
        CPolicyCheck check;
        for (std::size_t i = 0; i < row.tasks.size(); ++i)
        {
            SCOPED_TRACE("task " + std::to_string(i));
            // A copy, because the check may change the task it gets, and the row is still needed
            // for comparison.
            LogTaskConfig task = row.tasks[i];
            const std::string reason = check.CheckTask(task);
            // Tested apart because find of an empty text succeeds in any reason, so a wrong
            // refusal would pass.
            if (row.refusals[i].empty())
            {
                EXPECT_EQ("", reason);
            }
            else
            {
                EXPECT_NE(std::string::npos, reason.find(row.refusals[i])) << "reason: " << reason;
                EXPECT_EQ(row.tasks[i].FilePath, task.FilePath) << "a refused task is left as it was";
            }
        }
    }
}

TEST(PolicyCheckTest, ElementsBeyondTheCapAreRefused)
{
    EXPECT_EQ("", CPolicyCheck::CheckElementIndex(0));
    // Indexes start at 0, so the cap itself is the first index refused.
    EXPECT_EQ("", CPolicyCheck::CheckElementIndex(kMaxTasksPerPolicy - 1));
    EXPECT_NE(std::string::npos, CPolicyCheck::CheckElementIndex(kMaxTasksPerPolicy).find("more than 1000 tasks"));
    EXPECT_NE("", CPolicyCheck::CheckElementIndex(~0u));
}

}  // namespace

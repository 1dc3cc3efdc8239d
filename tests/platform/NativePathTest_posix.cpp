/*
 * Feeds module paths with mixed separators through NativePath and compares the text that comes
 * back. Each row first sets the executable's path, because the host directory taken from it
 * decides which leading part stays untouched.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommonUtil/PathHelpers.h"
#include "platform/ExecutablePath.h"
#include "platform/NativePath.h"

namespace {

TEST(NativePath, KeepsTheHostDirectoryAsItIsAndConvertsWhatFollows)
{
    struct Row
    {
        const char* name;
        std::string executable;
        std::string modulePath;
        std::string native;
    };
    // On POSIX a backslash is a legal character in a name, so the host directory must survive as
    // it is. For "/t/bs\q" the path "/t/bs\q\log\Harvex.log" keeps its first 7 characters and only
    // the rest is converted. "/t/bs\qx\y" shares that prefix, but an "x" follows it instead of a
    // separator, so all of it is converted.
    const std::vector<Row> rows = {
        {"fixed name below the host", "/opt/h/harvex-host", "/opt/h\\log\\Harvex.log", "/opt/h/log/Harvex.log"},
        {"policy part below the host", "/opt/h/harvex-host", "/opt/h\\data\\fw\\", "/opt/h/data/fw/"},
        {"backslash in the host directory", "/t/bs\\q/harvex-host", "/t/bs\\q\\log\\Harvex.log",
         "/t/bs\\q/log/Harvex.log"},
        {"the host directory alone", "/t/bs\\q/harvex-host", "/t/bs\\q", "/t/bs\\q"},
        {"slash after the host directory", "/t/bs\\q/harvex-host", "/t/bs\\q/data\\x", "/t/bs\\q/data/x"},
        {"a longer name is another directory", "/t/bs\\q/harvex-host", "/t/bs\\qx\\y", "/t/bs/qx/y"},
        {"outside the host directory", "/t/bs\\q/harvex-host", "/tmp/a\\b", "/tmp/a/b"},
        {"host in the root directory", "/harvex-host", "\\log\\Harvex.log", "/log/Harvex.log"},
        {"relative path", "/opt/h/harvex-host", "\\data\\fw\\", "/data/fw/"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        SetExecutablePathForTesting(row.executable);
        EXPECT_EQ(NativePath(row.modulePath), row.native);
        // What every module path starts with is what NativePath keeps.
        EXPECT_EQ(NativePath(GetHostDirectory() + "\\log"), GetHostDirectory() + "/log");
    }
    SetExecutablePathForTesting("");
}

}  // namespace

/*
 * Checks path splitting on fixed POSIX and Windows texts and on the running test program, then
 * directory creation and text conversion at their edge cases. The executable path is set for the
 * whole process, so the fixed rows run first and the real program is examined after the override
 * is reset.
 */
#include <gtest/gtest.h>

#include "platform/NativePath.h"

#include "CommonUtil/PathHelpers.h"
#include "CommonUtil/TextConvert.h"
#include "platform/ExecutablePath.h"
#include "support/TestSupport.h"

using namespace testsupport;

TEST(PathHelpers, HostDirectoryIsTheExecutablesDirectory)
{
    struct Row
    {
        const char* name;
        std::string executable;
        std::string host;
    };
    // The text before the last separator of either kind is the directory: "C:\host.exe" gives "C:"
    // and "/harvex-host" gives an empty text. Without a separator the whole text is kept.
    const std::vector<Row> rows = {
        {"posix path", "/opt/harvex/harvex-host", "/opt/harvex"},
        {"windows path", "C:\\Program\\host.exe", "C:\\Program"},
        {"drive root", "C:\\host.exe", "C:"},
        {"no separator", "host", "host"},
        {"root directory", "/harvex-host", ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        SetExecutablePathForTesting(row.executable);
        EXPECT_EQ(GetHostDirectory(), row.host);
        EXPECT_EQ(GetModuleFilePath(), row.executable);
    }
    SetExecutablePathForTesting("");
    // The real executable: this test program.
    EXPECT_NE(GetModuleFilePath().find("harvex-tests"), std::string::npos);
    const std::string module = GetModuleFilePath();
    // Fatal on failure, since the next lines index module just past the directory.
    ASSERT_GT(module.size(), GetHostDirectory().size());
    EXPECT_EQ(module.substr(0, GetHostDirectory().size()), GetHostDirectory());
    EXPECT_TRUE(IsPathSeparator(module[GetHostDirectory().size()])) << module;
    EXPECT_EQ(module.substr(GetHostDirectory().size() + 1), ProgramFileName("harvex-tests"));
}

TEST(PathHelpers, EnsureDirectoryCreatesParentsAndLeavesFilesAlone)
{
    TempDir dir;
    const std::string nested = dir.path() + "\\a\\b\\c";
    EnsureDirectory(nested.c_str());
    EXPECT_TRUE(DirectoryExists(dir.file("a/b/c")));

    WriteFile(dir.file("plain"), "x");
    EnsureDirectory(dir.file("plain").c_str());
    EXPECT_EQ(ReadFile(dir.file("plain")), "x");
    // A null path must be tolerated.
    EnsureDirectory(nullptr);
}

TEST(TextConvert, LengthsNotTerminators)
{
    EXPECT_TRUE(ToWideString("", 0).empty());
    EXPECT_TRUE(ToNarrowString(L"", 0).empty());
    // The explicit length keeps the NUL and the 'b' after it; conversion must go by size to
    // preserve all three characters.
    const std::string withNul("a\0b", 3);
    const std::wstring wide = ToWideString(withNul, 0);
    EXPECT_EQ(wide, std::wstring(L"a\0b", 3));
    EXPECT_EQ(ToNarrowString(wide, 0), withNul);
    EXPECT_EQ(ToNarrowString(ToWideString("Grüße", 0), 0), "Grüße");
}

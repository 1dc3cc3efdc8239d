/*
 * Sets an executable path for each row, converts a module path and compares the result as text.
 * Separators after the host directory become backslashes, while that directory keeps its own
 * spelling, even with slashes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommonUtil/PathHelpers.h"
#include "platform/ExecutablePath.h"
#include "platform/NativePath.h"

namespace {

TEST(NativePathWin32, KeepsTheHostDirectoryAndTurnsSlashesAfterItIntoBackslashes)
{
    const struct
    {
        const char* name;
        std::string executable;
        std::string modulePath;
        std::string native;
    } rows[] = {
        {"fixed name below the host", "C:\\h\\harvex-host.exe", "C:\\h\\log\\Harvex.log", "C:\\h\\log\\Harvex.log"},
        {"policy part with slashes", "C:\\h\\harvex-host.exe", "C:\\h/data/fw/", "C:\\h\\data\\fw\\"},
        {"slash in the host directory is kept", "Z:/opt/h/harvex-host.exe", "Z:/opt/h\\data/x", "Z:/opt/h\\data\\x"},
        {"the host directory alone", "C:\\h\\harvex-host.exe", "C:\\h", "C:\\h"},
        {"a longer name is another directory", "C:\\h\\harvex-host.exe", "C:\\hx/y", "C:\\hx\\y"},
        {"host in a drive's root", "C:\\harvex-host.exe", "C:\\log/Harvex.log", "C:\\log\\Harvex.log"},
        {"outside the host directory", "C:\\h\\harvex-host.exe", "D:/a/b", "D:\\a\\b"},
    };
    // With the host in "Z:/opt/h", "Z:/opt/h\data/x" becomes "Z:/opt/h\data\x": only the last
    // slash lies past the kept part. "C:\hx/y" merely begins like "C:\h" and is converted whole.
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        SetExecutablePathForTesting(row.executable);
        EXPECT_EQ(NativePath(row.modulePath), row.native);
    }
    SetExecutablePathForTesting("C:\\harvex-host.exe");
    // A drive's root gives "C:" without a backslash, so appending "\log" yields "C:\log" with a
    // single separator.
    EXPECT_EQ(GetHostDirectory(), "C:");
    SetExecutablePathForTesting("");
}

}  // namespace

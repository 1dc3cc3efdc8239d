// A host directory whose name has letters outside the system code page: the executable's path
// reaches the module as UTF-8, and every path built on it finds the same directory.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommonUtil/PathHelpers.h"
#include "platform/DirectorySearch.h"
#include "platform/ExecutablePath.h"
#include "platform/FileSystem.h"
#include "platform/ReadOnlyFile.h"
#include "platform/WideFiles_win32.h"
#include "support/TestSupport.h"

using widefiles::Wide;

namespace {

const std::string kHostFolder = "H\xC3\xB4te \xE6\x97\xA5\xE6\x9C\xAC \xCE\xA9";  // Hôte 日本 Ω
// Carries the expected directory from the second test to the copy it starts. In an ordinary run
// the variable is unset, and the first test then skips that one comparison.
const wchar_t* const kExpectedVariable = L"HARVEX_EXPECTED_HOST_DIRECTORY";

std::wstring RealExecutable()
{
    // Room for 32768 wide characters, about the longest path Windows can form, so a deep directory
    // is not cut off. If the call fails it returns 0 and the result is an empty string, which the
    // first test asserts against.
    std::vector<wchar_t> buffer(32768);
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return std::wstring(buffer.data(), length);
}

// Run by itself, and again by the next test from a copy of this program in a host directory
// with non-ASCII letters, which tells it through the environment where it should find itself.
TEST(HostDirectoryWin32, IsTheRunningExecutablesDirectoryInUtf8)
{
    const std::wstring executable = RealExecutable();
    ASSERT_FALSE(executable.empty());
    EXPECT_EQ(ExecutablePathW(), executable);
    EXPECT_EQ(GetModuleFilePath(), widefiles::Utf8(executable));
    // Cuts before the last separator of either kind, so the directory has no trailing one:
    // "C:\a\b.exe" gives "C:\a".
    const std::wstring directory = executable.substr(0, executable.find_last_of(L"\\/"));
    EXPECT_EQ(GetHostDirectory(), widefiles::Utf8(directory));
    const wchar_t* expected = ::_wgetenv(kExpectedVariable);
    if (expected != nullptr)
    {
        EXPECT_EQ(GetHostDirectory(), widefiles::Utf8(expected));
    }
}

TEST(HostDirectoryWin32, AProgramInADirectoryWithNonAsciiLettersFindsItself)
{
    testsupport::TempDir dir;
    const std::wstring host = Wide(dir.file(kHostFolder));
    // The copy compares its directory with this text character by character, and Windows reports a
    // module's path with backslashes, so any slash has to be turned first.
    std::wstring hostBackslashes = host;
    for (wchar_t& c : hostBackslashes)
        if (c == L'/')
            c = L'\\';
    widefiles::MakeDirectory(host);
    const std::wstring copy = hostBackslashes + L"\\harvex-tests.exe";
    ASSERT_TRUE(::CopyFileW(RealExecutable().c_str(), copy.c_str(), TRUE)) << ::GetLastError();

    // The child gets a copy of this process's environment when it is created, so the variable must
    // be set before that and can be cleared right after, ahead of the assertion that may leave the
    // test.
    ASSERT_TRUE(::SetEnvironmentVariableW(kExpectedVariable, hostBackslashes.c_str()));
    // The quotes keep the path one argument although the folder name has spaces. The filter limits
    // the copy to the first test, so it does not start a further copy of itself.
    std::wstring command = L"\"" + copy + L"\" --gtest_filter=HostDirectoryWin32.IsTheRunningExecutablesDirectoryInUtf8";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write to its command line argument, so it gets the buffer of a modifiable
    // string.
    const BOOL started = ::CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                          nullptr, &startup, &process);
    ::SetEnvironmentVariableW(kExpectedVariable, nullptr);
    ASSERT_TRUE(started) << ::GetLastError();
    // Waits two minutes at most, so a hanging copy fails the test instead of blocking the run.
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
    // Starts as a failure, so the last check cannot pass if the exit code is not obtained.
    DWORD exitCode = 1;
    ::GetExitCodeProcess(process.hProcess, &exitCode);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    EXPECT_EQ(exitCode, 0u) << "the copy did not find itself in its directory";
}

// Every kind of path the collector builds below such a host directory reaches the same files.
TEST(HostDirectoryWin32, PathsBuiltOnANonAsciiHostDirectoryWork)
{
    testsupport::TempDir dir;
    const std::string host = dir.file(kHostFolder);
    widefiles::MakeDirectory(Wide(host));
    // No such executable is created: the host directory is derived from the path's text alone,
    // which the next line confirms before anything is built on it.
    SetExecutablePathForTesting(host + "\\harvex-host.exe");
    ASSERT_EQ(GetHostDirectory(), host);

    const std::string logDirectory = GetHostDirectory() + "\\log\\fw\\";
    // Mixes both separators on purpose, unlike the log path above, since both forms have to reach
    // the same tree.
    const std::string dataDirectory = GetHostDirectory() + "\\data/fw/";
    CreateDirectories(logDirectory);
    CreateDirectories(dataDirectory);
    const std::wstring finished = Wide(host + "/log/fw/\xC3\xA9t\xC3\xA9.log");  // été.log
    widefiles::Write(finished, "line\n");
    // A fixed time in the past: a copy stamped with the current time would fail the comparison
    // further down.
    widefiles::SetTimes(finished, 1700000000, 1700000000);

    std::vector<FoundFile> found;
    ASSERT_TRUE(SearchDirectory(logDirectory, "*.log", found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "\xC3\xA9t\xC3\xA9.log");
    EXPECT_EQ(found[0].lastWriteUtc, 1700000000);

    CopyFileKeepingTime(logDirectory + found[0].name, dataDirectory + found[0].name);
    const std::wstring copied = Wide(host + "/data/fw/\xC3\xA9t\xC3\xA9.log");
    EXPECT_EQ(widefiles::Read(copied), "line\n");
    EXPECT_EQ(widefiles::LastWrite(copied), 1700000000);

    CReadOnlyFile file;
    ASSERT_TRUE(file.Open(dataDirectory + found[0].name));
    char buffer[16];
    // The buffer is larger than the file, so the count is the five bytes of "line\n" and not the
    // requested 16.
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 5);
    file.Close();
    EXPECT_EQ(ListRegularFiles(dataDirectory), std::vector<std::string>{found[0].name});
    RemoveFile(dataDirectory + found[0].name);
    EXPECT_FALSE(widefiles::Exists(copied));
    // Replaces the made-up path, which outlives this test, so that later tests in the process do
    // not build on a deleted directory.
    SetExecutablePathForTesting("");
}

}  // namespace

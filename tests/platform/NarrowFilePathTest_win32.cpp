// The narrow form on Windows: a file name the code page of the narrow file API cannot hold has
// none, since a best-fit stand-in for its letters would name another file.
#include <windows.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "platform/NarrowFilePath.h"
#include "support/TestSupport.h"

using namespace testsupport;

TEST(NarrowFilePathWin32, NoFormForAFileNameOutsideTheCodePage)
{
    if (::GetACP() == CP_UTF8)
        GTEST_SKIP() << "the ANSI code page is UTF-8: every name converts";
    TempDir temp;
    // Cyrillic and CJK together: no single code page but UTF-8 holds both.
    const std::string directory = temp.file("log");
    EXPECT_EQ(NarrowFileApiPath(directory + "/\xD0\x96\xD1\x83\xE6\x97\xA5.log"), "");
    EXPECT_TRUE(ListRegularFiles(directory).empty());
}

TEST(NarrowFilePathWin32, AnExactNameIsKeptAndAShortOneIsAnAsciiName)
{
    TempDir temp;
    const std::string plain = NarrowFileApiPath(temp.file("plain/Harvex.log"));
    // The native form of the same path, "\" as separator.
    std::string expected = temp.file("plain\\Harvex.log");
    for (char& c : expected)
    {
        if (c == '/')
            c = '\\';
    }
    EXPECT_EQ(plain, expected);

    if (::GetACP() == CP_UTF8)
        return;
    const std::string shortForm = NarrowFileApiPath(temp.file("\xD0\x96\xD1\x83\xE6\x97\xA5/Harvex.log"));
    ASSERT_FALSE(shortForm.empty());
    EXPECT_TRUE(std::all_of(shortForm.begin(), shortForm.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << shortForm;
    EXPECT_EQ(shortForm.substr(shortForm.size() - 11), "\\Harvex.log");
}

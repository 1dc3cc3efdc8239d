/*
 * Checks conversion between the bytes of a given code page and UTF-16 in both directions, so each
 * table row has to survive the round trip. For code page 0 the expected bytes come from the
 * system's own conversion with GetACP, which keeps the test independent of the machine's setting.
 */
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/CodePage.h"

namespace {

TEST(CodePageWin32, ConvertsInTheCodePageGivenWithLengthsNotTerminators)
{
    const struct
    {
        const char* name;
        std::string narrow;
        std::wstring wide;
        unsigned codePage;
    } rows[] = {
        {"euro sign in 1252", "\x80", L"\u20AC", 1252},
        {"accented letters in 1252", "r\xE9sum\xE9", L"r\u00E9sum\u00E9", 1252},
        {"utf-8", "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5", L"r\u00E9sum\u00E9 \u65E5", CP_UTF8},
        {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3), 1252},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MultiByteToWide(row.narrow.data(), row.narrow.size(), row.codePage), row.wide);
        EXPECT_EQ(WideToMultiByte(row.wide.data(), row.wide.size(), row.codePage), row.narrow);
    }
}

TEST(CodePageWin32, MissingCharactersBecomeTheDefaultAndCodePageZeroIsTheSystemOne)
{
    // U+65E5 has no place in code page 1252, so the middle character comes back as '?'.
    EXPECT_EQ(WideToMultiByte(L"a\u65E5b", 3, 1252), "a?b");
    // Code page 0 converts exactly as the ANSI code page does.
    const std::wstring text = L"caf\u00E9 \u20AC";
    // The six characters take nine bytes where the ANSI code page is UTF-8, well within this
    // buffer.
    char expected[32] = {};
    const int length = ::WideCharToMultiByte(GetACP(), 0, text.data(), static_cast<int>(text.size()), expected,
                                             sizeof expected, nullptr, nullptr);
    ASSERT_GT(length, 0);
    EXPECT_EQ(WideToMultiByte(text.data(), text.size(), 0), std::string(expected, static_cast<std::size_t>(length)));
    // Compared with the GetACP result and not with text, because a character the ANSI code page
    // lacks is already replaced in expected.
    EXPECT_EQ(MultiByteToWide(expected, static_cast<std::size_t>(length), 0),
              MultiByteToWide(expected, static_cast<std::size_t>(length), GetACP()));
    EXPECT_EQ(MultiByteToWide("", 0, 0), L"");
    EXPECT_EQ(WideToMultiByte(L"", 0, 0), "");
    EXPECT_EQ(MultiByteToWide("x", 1, 12345), L"") << "an unknown code page converts nothing";
}

}  // namespace

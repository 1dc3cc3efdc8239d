/*
 * Checks SearchDirectory on Windows, where names go in and come out as UTF-8 although the file
 * system keeps them in UTF-16. The fixture creates its folder and files through the wide-character
 * helpers, so the setup does not depend on the code page either. Search covers the patterns that
 * must find something and returns sorted pairs of name and time; the table tests call
 * SearchDirectory directly, because some of their rows expect no match.
 */
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DirectorySearch.h"
#include "platform/WideFiles_win32.h"
#include "support/TestSupport.h"

using widefiles::Wide;

namespace {

// Names outside every ANSI code page: Latin with accents, Japanese, and a character beyond the
// BMP (a surrogate pair in UTF-16, four bytes in UTF-8).
const std::string kAccented = "r\xC3\xA9sum\xC3\xA9.log";        // résumé.log
const std::string kJapanese = "\xE6\x97\xA5\xE6\x9C\xAC.log";     // 日本.log
// The literal is split because a hexadecimal escape takes in every hex digit that follows:
// unsplit, the 'c' of "c.log" would become part of \x80. The 'f' in the folder's name below needs
// the same split.
const std::string kBeyondBmp = "a\xF0\x9F\x98\x80" "c.log";       // a😀c.log
const std::string kFolder = "Pr\xC3\xBC" "fung \xE6\x97\xA5";     // Prüfung 日

class SearchDirectoryWin32 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Has to be set, and the folder created, before the first call of Make, which builds its
        // paths from it.
        m_strDirectory = m_dir.file(kFolder);
        widefiles::MakeDirectory(Wide(m_strDirectory));
        Make(kAccented, 1700000000);
        Make(kJapanese, 1600000000);
        Make(kBeyondBmp, 1500000000);
        Make("plain.LOG", 1400000000);
        // Its 8.3 name ends in .LOG; the system's own matching would find it for "*.log".
        Make("long-name.logx", 1300000000);
        // A directory whose name fits "*.log", so only its kind keeps it out of the results.
        widefiles::MakeDirectory(Wide(m_strDirectory + "/sub.log"));
    }
    void Make(const std::string& name, std::int64_t time)
    {
        const std::wstring path = Wide(m_strDirectory + "/" + name);
        widefiles::Write(path, name + "\n");
        widefiles::SetTimes(path, time, time);
    }
    // Passes the directory with a trailing backslash, while the table tests pass it without one;
    // both forms have to work. A pattern without a match fails the check inside.
    std::vector<std::pair<std::string, std::int64_t>> Search(const std::string& pattern,
                                                             std::vector<PassedOverEntry>* passedOver = nullptr)
    {
        std::vector<FoundFile> found;
        EXPECT_TRUE(SearchDirectory(m_strDirectory + "\\", pattern, found, passedOver));
        std::vector<std::pair<std::string, std::int64_t>> result;
        for (const FoundFile& file : found)
            result.emplace_back(file.name, file.lastWriteUtc);
        // Pairs sort by the bytes of the name first; the time would count only between equal
        // names.
        std::sort(result.begin(), result.end());
        return result;
    }

    testsupport::TempDir m_dir;
    std::string m_strDirectory;
};

TEST_F(SearchDirectoryWin32, FindsNamesOutsideTheCodePageWithTheirTimes)
{
    std::vector<PassedOverEntry> passedOver;
    const auto found = Search("*.log", &passedOver);
    // Byte order puts 'a', 'p' and 'r' first and the Japanese name last, as its first byte is E6.
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {kBeyondBmp, 1500000000},
        {"plain.LOG", 1400000000},
        {kAccented, 1700000000},
        {kJapanese, 1600000000},
    };
    EXPECT_EQ(found, expected);
    // Only entries that fit the pattern are reported as passed over, so long-name.logx is missing
    // here as well as among the files found.
    ASSERT_EQ(passedOver.size(), 1u);
    EXPECT_EQ(passedOver[0].name, "sub.log");
    EXPECT_EQ(static_cast<int>(passedOver[0].kind), static_cast<int>(EntryKind::Directory));
}

TEST_F(SearchDirectoryWin32, PatternsMatchWholeCharactersOfTheUtf8Name)
{
    // The character beyond the BMP is two UTF-16 units and four UTF-8 bytes, yet one question mark
    // covers it: matching counts characters, not units or bytes.
    const struct
    {
        const char* name;
        std::string pattern;
        std::vector<std::string> names;
    } rows[] = {
        {"question mark is a character beyond the BMP", "a?c.log", {kBeyondBmp}},
        {"literal non-ASCII name", kJapanese, {kJapanese}},
        {"accented prefix", "r\xC3\xA9*", {kAccented}},
        {"an accented letter is not its plain twin", "resume.log", {}},
        {"star dot star", "*.*", {kBeyondBmp, "long-name.logx", "plain.LOG", kAccented, kJapanese}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<FoundFile> found;
        const bool any = SearchDirectory(m_strDirectory, row.pattern, found);
        EXPECT_EQ(any, !row.names.empty());
        std::vector<std::string> names;
        for (const FoundFile& file : found)
            names.push_back(file.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, row.names);
    }
}

TEST_F(SearchDirectoryWin32, NothingFoundLeavesTheListUntouched)
{
    // Joined to the folder, "..\*" would name the contents of its parent; the search has to find
    // nothing instead.
    const struct
    {
        const char* name;
        std::string directory;
        std::string pattern;
    } rows[] = {
        {"no match", m_strDirectory, "*.csv"},
        {"only a directory matches", m_strDirectory, "sub.*"},
        {"missing directory", m_dir.file("missing"), "*"},
        {"a file is no directory", m_strDirectory + "/plain.LOG", "*"},
        {"a pattern cannot leave the directory", m_strDirectory, "..\\*"},
        {"empty directory name", "", "*"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<FoundFile> found{{"kept", 7}};
        EXPECT_FALSE(SearchDirectory(row.directory, row.pattern, found));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].name, "kept");
    }
}

}  // namespace

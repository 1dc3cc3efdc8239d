/*
 * Checks WildcardMatch with a table of patterns and names, without touching the file system. The
 * rows fix its rules: case is folded for ASCII only, a question mark stands for one whole UTF-8
 * character, and a trailing ".*" also accepts a name without an extension. Two long rows make sure
 * that the matching time stays bounded.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DirectorySearch.h"

namespace {

struct MatchRow
{
    const char* name;
    std::string pattern;
    std::string file;
    bool expected;
};

TEST(WildcardMatchTest, MatchesLikeTheWindowsSearch)
{
    const std::string manyA(10000, 'a');
    std::string pathological;
    // Thirty "*a" pairs and a final "*b" are set against 10000 letters 'a': each star could take
    // many lengths, and only the missing 'b' decides. A matcher that tries every split would not
    // finish in practical time; one that goes back only to the latest star does.
    for (int i = 0; i < 30; ++i)
        pathological += "*a";
    pathological += "*b";

    const std::vector<MatchRow> rows = {
        {"star matches any name", "*", "access.log", true},
        {"star matches the empty name", "*", "", true},
        {"empty pattern matches only the empty name", "", "", true},
        {"empty pattern rejects a name", "", "a", false},
        {"literal is exact", "access.log", "access.log", true},
        {"literal rejects a longer name", "access.log", "access.log1", false},
        {"ascii case ignored in the name", "*.log", "ACCESS.LOG", true},
        {"ascii case ignored in the pattern", "ACCESS.*", "access.log", true},
        {"only ascii case is folded", "\xC3\x89.log", "\xC3\xA9.log", false},
        {"question mark is one character", "a?c", "abc", true},
        {"question mark is not zero characters", "a?c", "ac", false},
        {"question mark is not two characters", "a?c", "abbc", false},
        {"question mark at the end needs a character", "abc?", "abc", false},
        {"question mark is one utf-8 character", "a?c", "a\xC3\xA9" "c", true},
        {"two question marks are not one utf-8 character", "a??c", "a\xC3\xA9" "c", false},
        {"star then question mark needs a character", "*?", "", false},
        {"star dot star matches a name without a dot", "*.*", "README", true},
        {"star dot star matches a name with dots", "*.*", "access.log.1", true},
        {"trailing dot star matches the bare name", "app.*", "app", true},
        {"trailing dot star does not stretch the name", "app.*", "apple", false},
        {"trailing dot star matches an extension", "app.*", "app.1", true},
        {"star dot log needs the extension", "*.log", "access_log", false},
        {"star dot log is anchored at the end", "*.log", "access.log.1", false},
        {"trailing star matches nothing more", "access*", "access", true},
        {"trailing star matches a suffix", "access*", "access.log.2", true},
        {"trailing star still needs the prefix", "access*", "acces", false},
        {"middle stars backtrack", "a*b*c", "aXbYbZc", true},
        {"middle stars fail without the last literal", "a*b*c", "aXbYbZ", false},
        {"stars in a row", "a**c", "abc", true},
        {"pathological pattern without a match", pathological, manyA, false},
        {"pathological pattern with a match", pathological, manyA + "b", true},
    };
    for (const MatchRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, WildcardMatch(row.pattern, row.file));
    }
}

}  // namespace

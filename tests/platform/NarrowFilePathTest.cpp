// The narrow form of a path, as a library that opens files only by char names uses it: what it
// writes, and what it renames to the name with ".1" appended (a rolling log), must land in the
// directory the UTF-8 path names, whatever letters that directory's name holds.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "platform/NarrowFilePath.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace {

bool AppendNarrow(const std::string& narrowPath, const std::string& text)
{
    std::FILE* file = std::fopen(narrowPath.c_str(), "ab");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

struct DirectoryCase
{
    const char* name;
    const char* directory;
};

}  // namespace

TEST(NarrowFilePath, FilesOpenedAndRolledByTheNarrowFormLandInTheNamedDirectory)
{
    const std::vector<DirectoryCase> cases = {
        {"ascii", "plain"},
        {"latin", "H\xC3\xB4te"},
        {"cyrillic", "\xD0\x96\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB"},
        {"cjk", "\xE6\x97\xA5\xE5\xBF\x97"},
        {"latin cyrillic cjk with spaces", "H\xC3\xB4te \xD0\x96\xD1\x83\xD1\x80 \xE6\x97\xA5\xE5\xBF\x97"},
    };
    for (const DirectoryCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir temp;
        // Two levels that do not exist yet: the form exists only once the directory does.
        const std::string directory = temp.file(std::string(c.directory) + "/log");
        const std::string narrow = NarrowFileApiPath(directory + "/Harvex.log");
        ASSERT_FALSE(narrow.empty());
        EXPECT_TRUE(IsDirectory(directory));

        ASSERT_TRUE(AppendNarrow(narrow, "first"));
        ASSERT_EQ(std::rename(narrow.c_str(), (narrow + ".1").c_str()), 0);
        ASSERT_TRUE(AppendNarrow(narrow, "second"));

        std::vector<std::string> files = ListRegularFiles(directory);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"Harvex.log", "Harvex.log.1"}));
        EXPECT_EQ(ReadFile(directory + "/Harvex.log"), "second");
        EXPECT_EQ(ReadFile(directory + "/Harvex.log.1"), "first");
    }
}

TEST(NarrowFilePath, NoFormWhereTheDirectoryCannotBeMade)
{
    TempDir temp;
    WriteFile(temp.file("in-the-way"), "a file");
    EXPECT_EQ(NarrowFileApiPath(temp.file("in-the-way/log/Harvex.log")), "");
    EXPECT_EQ(ReadFile(temp.file("in-the-way")), "a file");
}

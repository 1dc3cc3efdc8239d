/*
 * Checks SearchDirectory on a POSIX system against a directory that mixes regular files with
 * links, a FIFO, a socket and a subdirectory. The fixture builds that directory anew for each
 * test. Its Search helper serves the tests that expect a match and sorts the result, since a
 * directory gives its entries in no fixed order. The other tests call SearchDirectory directly, to
 * see what it does to lists that already hold an entry and which entries it reports as passed
 * over.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DirectorySearch.h"
#include "support/TestSupport.h"

namespace {

// Compares bytes, so "B.LOG" comes before "a.log"; the expected lists rely on that order.
bool ByName(const FoundFile& a, const FoundFile& b)
{
    return a.name < b.name;
}

// A directory holding every kind of entry a search may meet.
class SearchDirectoryTest : public ::testing::Test
{
protected:
    // The odd entries end in .log as well, so the pattern alone cannot keep them out and their
    // kind has to. Each regular file that a test finds has a time of its own, which shows that
    // times and names are not mixed up. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        testsupport::WriteFile(m_dir.file("a.log"), "a\n");
        testsupport::SetLastWriteTime(m_dir.file("a.log"), 1700000000);
        testsupport::WriteFile(m_dir.file("B.LOG"), "b\n");
        testsupport::SetLastWriteTime(m_dir.file("B.LOG"), 1600000000);
        testsupport::WriteFile(m_dir.file("notes.txt"), "n\n");
        testsupport::SetLastWriteTime(m_dir.file("notes.txt"), 1500000000);
        // A backslash is an ordinary character in a POSIX name, but the search takes it as a
        // separator in paths. This file appears neither among the files found nor among the
        // entries passed over.
        testsupport::WriteFile(m_dir.file("back\\slash.log"), "x\n");
        testsupport::MakeDirectories(m_dir.file("sub.log"));
        ASSERT_EQ(0, ::mkfifo(m_dir.file("pipe.log").c_str(), 0600));
        ASSERT_EQ(0, ::symlink(m_dir.file("a.log").c_str(), m_dir.file("link.log").c_str()));
        // Nothing creates gone.log, so this link has no target.
        ASSERT_EQ(0, ::symlink(m_dir.file("gone.log").c_str(), m_dir.file("dangling.log").c_str()));
        ASSERT_EQ(0, ::symlink(m_dir.file("sub.log").c_str(), m_dir.file("dirlink.log").c_str()));
        testsupport::MakeSocketEntry(m_dir.file("sock.log"));
    }

    // For patterns with at least one match: SearchDirectory returns false when it finds nothing,
    // which fails the check here.
    std::vector<FoundFile> Search(const std::string& directory, const std::string& pattern)
    {
        std::vector<FoundFile> found;
        EXPECT_TRUE(SearchDirectory(directory, pattern, found));
        std::sort(found.begin(), found.end(), ByName);
        return found;
    }

    testsupport::TempDir m_dir;
};

TEST_F(SearchDirectoryTest, FindsOnlyRegularFilesWithTheirTimes)
{
    // The upper-case pattern finds a.log too, because ASCII case is ignored.
    const std::vector<FoundFile> found = Search(m_dir.path(), "*.LOG");
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ("B.LOG", found[0].name);
    EXPECT_EQ(1600000000, found[0].lastWriteUtc);
    EXPECT_EQ("a.log", found[1].name);
    EXPECT_EQ(1700000000, found[1].lastWriteUtc);
}

TEST_F(SearchDirectoryTest, StarLeavesOutDotEntriesAndEverythingButRegularFiles)
{
    std::vector<std::string> names;
    for (const FoundFile& file : Search(m_dir.path(), "*"))
        names.push_back(file.name);
    EXPECT_EQ((std::vector<std::string>{"B.LOG", "a.log", "notes.txt"}), names);
}

// A link is never taken for the file it points to: a product could point one anywhere.
TEST_F(SearchDirectoryTest, PassesOverLinksAndOddEntriesNamingTheirKind)
{
    std::vector<FoundFile> found;
    // The entry put in beforehand shows that the search appends to this list and does not clear
    // it.
    std::vector<PassedOverEntry> passedOver{{"earlier", EntryKind::Other}};
    ASSERT_TRUE(SearchDirectory(m_dir.path(), "*.log", found, &passedOver));
    // Sorting starts after the first entry, so that "earlier" still has to be at the front by
    // itself.
    std::sort(passedOver.begin() + 1, passedOver.end(),
              [](const PassedOverEntry& a, const PassedOverEntry& b) { return a.name < b.name; });
    const std::vector<std::pair<std::string, EntryKind>> expected = {
        {"earlier", EntryKind::Other},         {"dangling.log", EntryKind::SymbolicLink},
        {"dirlink.log", EntryKind::SymbolicLink}, {"link.log", EntryKind::SymbolicLink},
        {"pipe.log", EntryKind::Fifo},         {"sock.log", EntryKind::Socket},
        {"sub.log", EntryKind::Directory},
    };
    std::vector<std::pair<std::string, EntryKind>> got;
    for (const PassedOverEntry& entry : passedOver)
        got.emplace_back(entry.name, entry.kind);
    EXPECT_EQ(got, expected);

    // Only odd entries match: nothing is found, and they are still named.
    std::vector<PassedOverEntry> onlyOdd;
    // found still holds the files of the first search: false speaks of this call alone, not of an
    // empty list.
    EXPECT_FALSE(SearchDirectory(m_dir.path(), "pipe.*", found, &onlyOdd));
    ASSERT_EQ(onlyOdd.size(), 1u);
    EXPECT_EQ(onlyOdd[0].name, "pipe.log");
}

// The folder searched may itself be a link an operator made; only its entries are judged.
TEST_F(SearchDirectoryTest, SearchesThroughALinkedDirectory)
{
    testsupport::TempDir elsewhere;
    const std::string linked = elsewhere.file("linked");
    ASSERT_EQ(0, ::symlink(m_dir.path().c_str(), linked.c_str()));
    std::vector<std::string> names;
    // The trailing slash makes the system resolve the link to its directory.
    for (const FoundFile& file : Search(linked + "/", "*.log"))
        names.push_back(file.name);
    EXPECT_EQ((std::vector<std::string>{"B.LOG", "a.log"}), names);
}

TEST_F(SearchDirectoryTest, TakesModulePathsAndAppends)
{
    // Gives the directory in the module's form, with backslashes and a trailing separator: /tmp/x
    // becomes \tmp\x\.
    std::string modulePath = m_dir.path() + "/";
    std::replace(modulePath.begin(), modulePath.end(), '/', '\\');
    std::vector<FoundFile> found{{"earlier", 1}};
    ASSERT_TRUE(SearchDirectory(modulePath, "*.txt", found));
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ("earlier", found[0].name);
    EXPECT_EQ("notes.txt", found[1].name);
    EXPECT_EQ(1500000000, found[1].lastWriteUtc);
}

TEST_F(SearchDirectoryTest, NothingFoundLeavesTheListUntouched)
{
    // A missing directory, or a file in place of one, is reported by the same false as a pattern
    // without a match, not by an exception.
    const struct
    {
        const char* name;
        std::string directory;
        std::string pattern;
    } rows[] = {
        {"no match", m_dir.path(), "*.csv"},
        {"only a directory matches", m_dir.path(), "sub.*"},
        {"only a fifo matches", m_dir.path(), "pipe.log"},
        {"only a dangling link matches", m_dir.path(), "dangling.log"},
        {"missing directory", m_dir.file("missing"), "*"},
        {"a file is no directory", m_dir.file("a.log"), "*"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<FoundFile> found{{"kept", 7}};
        EXPECT_FALSE(SearchDirectory(row.directory, row.pattern, found));
        ASSERT_EQ(1u, found.size());
        EXPECT_EQ("kept", found[0].name);
        EXPECT_EQ(7, found[0].lastWriteUtc);
    }
}

}  // namespace

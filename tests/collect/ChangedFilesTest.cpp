#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/DateTime.h>
#include <sqlite3.h>

#include "collect/CollectTesselLog.h"
#include "collect/FirewallTask.h"
#include "platform/DirectorySearch.h"
#include "platform/RegistryKey.h"
#include "policy/LogTaskConfig.h"
#include "support/TestSupport.h"

namespace {

// 2024-01-02 03:04:05 UTC and its coarse timestamp; within a month, k seconds later is k more.
const std::int64_t kBase = Utc(2024, 1, 2, 3, 4, 5);
const std::int32_t kBaseCoarse = 457601957;

struct Entry
{
    std::string name;
    std::int64_t utc;
    bool directory = false;
};

Entry At(const std::string& name, int secondsAfterBase)
{
    return Entry{name, kBase + secondsAfterBase};
}

// Made now, with no time of its own (see Lay).
Entry Directory(const std::string& name)
{
    return Entry{name, 0, true};
}

void Lay(const std::string& directory, const std::vector<Entry>& entries)
{
    testsupport::MakeDirectories(directory);
    for (const Entry& entry : entries)
    {
        const std::string path = directory + "/" + entry.name;
        if (entry.directory)
        {
            // A directory keeps the time it was made (now), later than every file laid here:
            // one wrongly taken would show in the list and in the mark. Windows cannot set the
            // time of a directory through a file call.
            testsupport::MakeDirectories(path);
        }
        else
        {
            testsupport::WriteFile(path, "line\n");
            testsupport::SetLastWriteTime(path, entry.utc);
        }
    }
}

std::optional<int> StoredMark(const CCollectTesselLog& collector)
{
    RegistryKey key(collector.RegistryKeyName(), true);
    if (!key.exists("modified"))
        return std::nullopt;
    return key.getInt("modified");
}

using Names = std::vector<std::string>;

// A collector of the firewall task in a fresh host directory.
struct FirewallCollector
{
    FirewallCollector() { collector.refreshPolicy(FirewallTask()); }
    std::string LogDir() const { return host.file("log/fw"); }
    std::string DataDir() const { return host.file("data/fw"); }

    testsupport::ScopedHostDirectory host;
    CCollectTesselLog collector;
};

}  // namespace

TEST(GetChangedFilesTest, MarkAndSelectionRules)
{
    struct Row
    {
        const char* name;
        std::vector<Entry> entries;  // of the log directory
        bool logDirectory;
        std::optional<int> mark;  // stored before the call
        Names expected;
        std::optional<int> expectedMark;
        const char* passedOver = nullptr;  // the one entry logged as neither copied nor read
    };
    const std::vector<Row> rows = {
        {"no mark: every match but the file being written; mark is the newest returned",
         {At("a.log", 1), At("b.log", 3), At("current.log", 10), At("notes.txt", 20)}, true, std::nullopt,
         {"a.log", "b.log"}, kBaseCoarse + 3},
        {"equal to the mark is left out, a second later is returned",
         {At("a.log", 3), At("b.log", 4)}, true, kBaseCoarse + 3, {"b.log"}, kBaseCoarse + 4},
        {"file being written in another letter case is left out",
         {At("a.log", 1), At("CURRENT.LOG", 10)}, true, std::nullopt, {"a.log"}, kBaseCoarse + 1},
        {"no match: the mark is neither written nor created", {At("notes.txt", 5)}, true, std::nullopt, {},
         std::nullopt},
        {"no log directory", {}, false, std::nullopt, {}, std::nullopt},
        {"every match older: the mark is written with its old value", {At("a.log", 1), At("b.log", 2)}, true,
         kBaseCoarse + 100, {}, kBaseCoarse + 100},
        {"only the file being written: found, so the mark is written", {At("current.log", 5)}, true,
         std::nullopt, {}, 0},
        {"sorted by byte value, upper case first", {At("b.log", 1), At("B2.log", 2), At("a.log", 3)}, true,
         std::nullopt, {"B2.log", "a.log", "b.log"}, kBaseCoarse + 3},
        {"directories are left out, and said so", {Directory("sub.log"), At("a.log", 1)}, true, std::nullopt,
         {"a.log"}, kBaseCoarse + 1, "sub.log"},
        // 1970 lies below zero: the mark's sign, not its being 0, turns the time test off.
        {"a mark below zero skips nothing", {Entry{"old.log", 0}}, true, -5, {"old.log"}, -5},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        FirewallCollector setup;
        if (row.logDirectory)
            Lay(setup.LogDir(), row.entries);
        if (row.mark)
            RegistryKey(setup.collector.RegistryKeyName(), false).setInt("modified", *row.mark);
        testsupport::CapturedLog log;

        Names list;
        setup.collector.GetChangedFiles(list);

        EXPECT_EQ(list, row.expected);
        EXPECT_EQ(StoredMark(setup.collector), row.expectedMark);
        if (!row.mark && !row.expectedMark)
        {
            EXPECT_FALSE(RegistryKey(setup.collector.RegistryKeyName(), true).exists());
        }
        if (row.passedOver == nullptr)
        {
            EXPECT_TRUE(log.Lines().empty());
        }
        else
        {
            ASSERT_EQ(log.Lines().size(), 1u);
            EXPECT_EQ(log.Count(std::string("a directory and not a regular file: ")), 1u);
            EXPECT_EQ(log.Count(row.passedOver, "PassOverLogEntry"), 1u);
        }
    }
}

TEST(GetChangedFilesTest, MarkThatIsNotANumberIsLoggedAndHandsOnNothing)
{
    FirewallCollector setup;
    Lay(setup.LogDir(), {At("a.log", 1)});
    RegistryKey(setup.collector.RegistryKeyName(), false).setString("modified", "457601958");
    testsupport::CapturedLog log;

    Names list;
    setup.collector.GetChangedFiles(list);

    EXPECT_TRUE(list.empty());
    ASSERT_EQ(log.Count("Exception happened in file: CollectTesselLog", "GetChangedFiles"), 1u);
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, 30000);
    EXPECT_EQ(RegistryKey(setup.collector.RegistryKeyName(), true).getString("modified"), "457601958");
}

// While another writer holds the store, the mark cannot be written: the names come back in the
// search's order, the mark stays, and the next pass finds the same files again.
// A mark that cannot be saved moves in memory all the same: the files it passed are handed on
// once, and the mark reaches the store with the next save that works.
TEST(GetChangedFilesTest, MarkThatCannotBeWrittenMovesInMemoryAndIsSavedOnceTheStoreWorks)
{
    FirewallCollector setup;
    Lay(setup.LogDir(), {At("b.log", 1), At("c.log", 2), At("a.log", 3)});
    RegistryKey(setup.collector.RegistryKeyName(), false).setInt("modified", kBaseCoarse);

    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open(RegistryStorePath().c_str(), &blocker), SQLITE_OK);
    {
        Names list;
        setup.collector.GetChangedFiles(list);  // reads the key while the store works
        EXPECT_EQ(list, (Names{"a.log", "b.log", "c.log"}));
    }
    Lay(setup.LogDir(), {At("d.log", 4)});
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        testsupport::CapturedLog log;
        Names list;
        setup.collector.GetChangedFiles(list);
        EXPECT_EQ(list, (Names{"d.log"}));
        EXPECT_EQ(log.Count("registry store cannot be written"), 1u);
        // Handed on once: the mark held in memory has passed it.
        list.clear();
        setup.collector.GetChangedFiles(list);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(log.Count("registry store cannot be written"), 1u) << "one line per spell";
    }
    sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);
    EXPECT_EQ(StoredMark(setup.collector), kBaseCoarse + 3);

    Names list;
    setup.collector.GetChangedFiles(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(StoredMark(setup.collector), kBaseCoarse + 4);
}

TEST(GetDataDirFilesSinceTest, SelectionAndTimeOrder)
{
    struct Row
    {
        const char* name;
        std::vector<Entry> entries;  // of the data directory
        bool dataDirectory;
        std::int32_t since;
        Names before;  // already in the list
        Names expected;
    };
    const std::vector<Row> rows = {
        {"since 0: every entry, oldest first", {At("z.txt", 1), At("a.txt", 3), At("m.txt", 2)}, true, 0, {},
         {"z.txt", "m.txt", "a.txt"}},
        {"only entries after since", {At("z.txt", 1), At("m.txt", 2), At("a.txt", 3)}, true, kBaseCoarse + 2,
         {}, {"a.txt"}},
        {"ordered by coarse timestamp: 31 January 10:00 after 1 February 09:00",
         {Entry{"jan.log", Utc(2024, 1, 31, 10, 0, 0)}, Entry{"feb.log", Utc(2024, 2, 1, 9, 0, 0)}}, true, 0, {},
         {"feb.log", "jan.log"}},
        {"names already in the list stay first", {At("a.txt", 2), At("b.txt", 1)}, true, 0, {"zz-first"},
         {"zz-first", "b.txt", "a.txt"}},
        {"directories are left out", {Directory("sub"), At("a.txt", 2)}, true, 0, {}, {"a.txt"}},
        {"no data directory: the list is unchanged", {}, false, 0, {"x"}, {"x"}},
        {"since below zero skips nothing", {Entry{"old.txt", 0}, At("a.txt", 1)}, true, -5, {},
         {"old.txt", "a.txt"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        FirewallCollector setup;
        if (row.dataDirectory)
            Lay(setup.DataDir(), row.entries);

        Names list = row.before;
        setup.collector.GetDataDirFilesSince(list, row.since);

        EXPECT_EQ(list, row.expected);
        // The key is not touched.
        EXPECT_FALSE(RegistryKey(setup.collector.RegistryKeyName(), true).exists());
    }
}

// 31 January and 1 February at the same clock time share a coarse timestamp.
TEST(GetDataDirFilesSinceTest, SameCoarseTimestampKeepsTheFirstTheSearchReturns)
{
    FirewallCollector setup;
    Lay(setup.DataDir(), {Entry{"jan.log", Utc(2024, 1, 31, 8, 0, 0)}, Entry{"feb.log", Utc(2024, 2, 1, 8, 0, 0)},
                          Entry{"later.log", Utc(2024, 2, 1, 8, 0, 1)}});
    std::vector<FoundFile> searchOrder;
    ASSERT_TRUE(SearchDirectory(setup.collector.DataDirectory(), "*", searchOrder));
    std::string firstOfPair;
    for (const FoundFile& entry : searchOrder)
    {
        if (entry.name != "later.log")
        {
            firstOfPair = entry.name;
            break;
        }
    }

    Names list;
    setup.collector.GetDataDirFilesSince(list, 0);

    EXPECT_EQ(list, (Names{firstOfPair, "later.log"}));
}

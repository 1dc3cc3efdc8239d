/*
 * Checks the 32-bit coarse timestamp and the reading position that a collector keeps in the
 * registry store. The cursor tests put values into the key by hand or through a save, then compare
 * what FindFileAndCursor and FindWritingCursor make of them. One key holds two cursors side by
 * side: the last saved file (filename, pos, poshigh, readtime) and the file being written (wpos,
 * whead, wwindow). A collector also holds its cursor in memory, so tests of the stored form open
 * the key themselves or ask a second collector.
 */
#include <cstdint>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/DateTime.h>

#include "collect/CollectTesselLog.h"
#include "collect/FirewallTask.h"
#include "platform/RegistryKey.h"
#include "policy/LogTaskConfig.h"
#include "support/TestSupport.h"

namespace {

std::size_t CountWarnings(const testsupport::CapturedLog& log, const std::string& tag)
{
    std::size_t count = 0;
    for (const auto& line : log.Lines())
    {
        // rfind with start position 0 can match at index 0 alone, so this is a prefix test that
        // does not scan the rest of the message.
        if (line.tag == tag && line.level == 30000
            && line.message.rfind("Exception happened in file: CollectTesselLog", 0) == 0)
            ++count;
    }
    return count;
}

}  // namespace

// Equal or falling values for later times are part of what is pinned here: with 30-day months, 31
// January counts as day 30 + 31 = 61 and 1 February as 60 + 1 = 61. Code that compares two of
// these numbers cannot rely on them growing with time.
TEST(CoarseTimestampTest, CalendarFieldsWithFixedMonthsAndWrapAround)
{
    struct Row
    {
        const char* name;
        std::int64_t utc;
        std::int32_t expected;
    };
    // The expected values follow (year - 1601) * 365 days + month * 30 days + day + time of day,
    // in seconds, cut to a signed 32-bit number. For 2024-01-02 03:04:05 that is 423 * 31536000 +
    // 32 * 86400 + 11045 = 13342503845, and taking off 3 * 2^32 leaves 457601957.
    const std::vector<Row> rows = {
        {"2024-01-02 03:04:05", Utc(2024, 1, 2, 3, 4, 5), 457601957},
        {"31 January 10:00 counts later than", Utc(2024, 1, 31, 10, 0, 0), 460132512},
        {"1 February 09:00", Utc(2024, 2, 1, 9, 0, 0), 460128912},
        {"31 January midnight equals", Utc(2024, 1, 31, 0, 0, 0), 460096512},
        {"1 February midnight", Utc(2024, 2, 1, 0, 0, 0), 460096512},
        {"1970 lies below zero after the wrap", 0, -1245439488},
        {"one second before 1970", -1, -1245785089},
        {"last second before the wrap in 2077", Utc(2077, 8, 5, 22, 38, 55), 2147483647},
        {"first second after the wrap", Utc(2077, 8, 5, 22, 38, 56), -2147483647 - 1},
        {"1601 gives the month and day alone", Utc(1601, 1, 1, 0, 0, 0), 2678400},
        {"absurdly late is held at the end of 9999", std::numeric_limits<std::int64_t>::max(), -1414775553},
        {"absurdly early is held at 1601", std::numeric_limits<std::int64_t>::min(), 2678400},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CoarseTimestamp(row.utc), row.expected);
    }
}

// Members are built in declaration order and destroyed in reverse, so the host directory is there
// before the collector and outlives it; the order of the two fields matters.
class ReadCursorTest : public ::testing::Test
{
protected:
    ReadCursorTest() { m_collector.refreshPolicy(FirewallTask()); }

    std::string LogFile(const std::string& name) const { return m_host.file("log/fw/" + name); }
    std::string DataFile(const std::string& name) const { return m_host.file("data/fw/" + name); }

    testsupport::ScopedHostDirectory m_host;
    CCollectTesselLog m_collector;
};

TEST_F(ReadCursorTest, KeyNameIsBaseKeyFollowedDirectlyByLocation)
{
    // The path is spelled out here because the other tests ask the collector for it and would
    // follow a changed name without noticing.
    EXPECT_EQ(m_collector.RegistryKeyName(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi\\fw");
}

// Each row stores values (or makes no key), lays out files and asks both finds.
TEST(ReadCursorFindTest, StoredValuesAgainstBothFinds)
{
    using Store = std::function<void(RegistryKey&)>;
    // The two finds accept different keys, hence two flags. Expected name, position and read time
    // count just where the find in question holds; elsewhere the outputs must keep what the caller
    // put there.
    struct Row
    {
        const char* name;
        Store store;  // null: no key at all
        std::vector<std::string> logFiles;
        std::vector<std::string> dataFiles;
        bool twoFound;
        bool threeFound;
        std::string expectedName;
        std::uint64_t expectedPosition;
        std::int32_t expectedReadTime;
        std::size_t warningsEach;  // from each find
    };
    const std::vector<Row> rows = {
        {"no key", nullptr, {"current.log"}, {}, false, false, "", 0, 0, 0},
        {"key holding only the mark", [](RegistryKey& k) { k.setInt("modified", 5); }, {"current.log"}, {},
         false, false, "", 0, 0, 0},
        {"filename without pos",
         [](RegistryKey& k) {
             k.setString("filename", "current.log");
             k.setInt("readtime", 9);
         },
         {"current.log"}, {}, false, false, "", 0, 0, 0},
        {"file being written",
         [](RegistryKey& k) {
             k.setString("filename", "current.log");
             k.setInt("pos", 120);
             k.setInt("readtime", 42);
         },
         {"current.log"}, {}, true, true, "current.log", 120, 42, 0},
        {"name in another case is the file being written, looked for in the log directory",
         [](RegistryKey& k) {
             // The name is matched to the task's log name without regard to case, but the stored
             // spelling is what comes back and what lies on disk in this row.
             k.setString("filename", "CURRENT.LOG");
             k.setInt("pos", 7);
             k.setInt("readtime", 3);
         },
         {"CURRENT.LOG"}, {}, true, true, "CURRENT.LOG", 7, 3, 0},
        {"file being written is gone: only the three-output find holds",
         [](RegistryKey& k) {
             // The two-output find wants the file to exist in the directory its name belongs to,
             // so the namesake under data/fw does not help. The three-output find goes by the name
             // and does not ask for the file.
             k.setString("filename", "current.log");
             k.setInt("pos", 7);
             k.setInt("readtime", 3);
         },
         {}, {"current.log"}, false, true, "current.log", 7, 3, 0},
        {"data file present: the three-output find wants the file being written",
         [](RegistryKey& k) {
             k.setString("filename", "20240102.log");
             k.setInt("pos", 300);
             k.setInt("readtime", 4);
         },
         {}, {"20240102.log"}, true, false, "20240102.log", 300, 0, 0},
        {"data file gone, a namesake in the log directory does not count",
         [](RegistryKey& k) {
             k.setString("filename", "20240102.log");
             k.setInt("pos", 300);
             k.setInt("readtime", 4);
         },
         {"20240102.log"}, {}, false, false, "", 0, 0, 0},
        {"no readtime: only the two-output find holds",
         [](RegistryKey& k) {
             k.setString("filename", "current.log");
             k.setInt("pos", 5);
         },
         {"current.log"}, {}, true, false, "current.log", 5, 0, 0},
        {"pos 4294967295 is an offset, not -1",
         [](RegistryKey& k) {
             // The store holds signed 32-bit numbers, so -1 is the bit pattern 0xFFFFFFFF. The
             // find has to widen it as unsigned; sign extension would turn 4294967295 into
             // 0xFFFFFFFFFFFFFFFF.
             k.setString("filename", "current.log");
             k.setInt("pos", -1);
             k.setInt("readtime", 1);
         },
         {"current.log"}, {}, true, true, "current.log", 4294967295u, 1, 0},
        {"poshigh supplies the high word",
         [](RegistryKey& k) {
             // 1 * 2^32 + 7 = 4294967303. The rows without poshigh show that a missing high word
             // counts as 0.
             k.setString("filename", "current.log");
             k.setInt("pos", 7);
             k.setInt("poshigh", 1);
             k.setInt("readtime", 1);
         },
         {"current.log"}, {}, true, true, "current.log", 4294967303u, 1, 0},
        {"pos stored as a string",
         [](RegistryKey& k) {
             // The text would parse as 12, but a value of the wrong type is refused with a warning
             // instead of being converted.
             k.setString("filename", "current.log");
             k.setString("pos", "12");
             k.setInt("readtime", 1);
         },
         {"current.log"}, {}, false, false, "", 0, 0, 1},
        {"filename stored as a number",
         [](RegistryKey& k) {
             k.setInt("filename", 3);
             k.setInt("pos", 12);
             k.setInt("readtime", 1);
         },
         {"current.log"}, {}, false, false, "", 0, 0, 1},
    };

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new host directory gives the row a store of its own; with a shared one, the row
        // without readtime would find the value stored by the row before it.
        testsupport::ScopedHostDirectory host;
        CCollectTesselLog collector;
        collector.refreshPolicy(FirewallTask());
        testsupport::MakeDirectories(host.file("log/fw"));
        testsupport::MakeDirectories(host.file("data/fw"));
        for (const std::string& name : row.logFiles)
            testsupport::WriteFile(host.file("log/fw/" + name), "line\n");
        for (const std::string& name : row.dataFiles)
            testsupport::WriteFile(host.file("data/fw/" + name), "line\n");
        // The values go in after refreshPolicy, which settles the key name, and before the first
        // find, because the collector reads the key once. A row without a store function must not
        // open the key for writing, or the key might exist after all.
        if (row.store)
        {
            RegistryKey key(collector.RegistryKeyName(), false);
            row.store(key);
        }
        testsupport::CapturedLog log;

        // Recognisable values show that a failing find leaves its outputs as they were. They are
        // set again before the second find, since the first may have filled them.
        std::string name = "untouched";
        std::uint64_t position = 77;
        EXPECT_EQ(collector.FindFileAndCursor(name, position), row.twoFound);
        EXPECT_EQ(name, row.twoFound ? row.expectedName : "untouched");
        EXPECT_EQ(position, row.twoFound ? row.expectedPosition : 77u);
        // The capture is not cleared between the finds, so this is a running total: for a mistyped
        // value, 1 after the first find and still 1 after the second.
        EXPECT_EQ(CountWarnings(log, "FindFileAndCursor"), row.warningsEach);

        name = "untouched";
        position = 77;
        std::int32_t readTime = 55;
        EXPECT_EQ(collector.FindFileAndCursor(name, position, readTime), row.threeFound);
        EXPECT_EQ(name, row.threeFound ? row.expectedName : "untouched");
        EXPECT_EQ(position, row.threeFound ? row.expectedPosition : 77u);
        EXPECT_EQ(readTime, row.threeFound ? row.expectedReadTime : 55);
        // The key is read once: a mistyped value is reported when it is read, not at every find.
        EXPECT_EQ(CountWarnings(log, "FindFileAndCursor"), row.warningsEach);
        // Nothing else is logged, and a missing key is no failure.
        EXPECT_EQ(log.Lines().size(), row.warningsEach);
        if (!row.store)
        {
            EXPECT_FALSE(RegistryKey(collector.RegistryKeyName(), true).exists());
        }
    }
}

TEST_F(ReadCursorTest, ThreeValueSaveWritesTypedValuesThatTheFindsReturn)
{
    testsupport::MakeDirectories(m_host.file("log/fw"));
    testsupport::WriteFile(LogFile("current.log"), "line\n");
    testsupport::CapturedLog log;

    m_collector.SaveFileAndCursor("current.log", 120, 42);

    // The key is read directly before the find is tried, because the collector could answer the
    // find from memory and hide a value that was stored wrongly.
    RegistryKey key(m_collector.RegistryKeyName(), true);
    EXPECT_EQ(key.getString("filename"), "current.log");
    EXPECT_EQ(key.getInt("pos"), 120);
    // The high word is written even when it is 0; left out, the one from an earlier position above
    // 4 GiB would stay and be joined to the new low word.
    EXPECT_EQ(key.getInt("poshigh"), 0);
    EXPECT_EQ(key.getInt("readtime"), 42);
    std::string name;
    std::uint64_t position = 0;
    std::int32_t readTime = 0;
    ASSERT_TRUE(m_collector.FindFileAndCursor(name, position, readTime));
    EXPECT_EQ(name, "current.log");
    EXPECT_EQ(position, 120u);
    EXPECT_EQ(readTime, 42);
    EXPECT_TRUE(log.Lines().empty());
}

namespace {

// The position 0x100000040 needs both words (1 and 64), the read time is negative, and head and
// window differ in length and value, so a lost word, a lost sign or a mix-up of the hashes shows.
WritingCursor SampleWritingCursor()
{
    WritingCursor writing;
    writing.present = true;
    writing.position = 0x100000040ull;
    writing.readTime = -5;
    writing.fingerprint.identity = "2049:1234";
    // Hash values with the top bit set must survive the store's text form.
    writing.fingerprint.head = ContentHash{1024, 0xFFFFFFFFFFFFFFF0ull};
    writing.fingerprint.window = ContentHash{17, 0x8000000000000001ull};
    return writing;
}

// A false earlierKey means that the cursor came from the values kept for the file being written
// and not from the fallback to filename and pos.
void ExpectSameWritingCursor(const WritingCursor& found, const WritingCursor& expected)
{
    EXPECT_TRUE(found.present);
    EXPECT_FALSE(found.earlierKey);
    EXPECT_EQ(found.position, expected.position);
    EXPECT_EQ(found.readTime, expected.readTime);
    EXPECT_EQ(found.fingerprint.identity, expected.fingerprint.identity);
    EXPECT_EQ(found.fingerprint.head, expected.fingerprint.head);
    EXPECT_EQ(found.fingerprint.window, expected.fingerprint.window);
    EXPECT_EQ(found.finished, expected.finished);
}

}  // namespace

TEST_F(ReadCursorTest, DataFileSavesLeaveTheCursorOfTheFileBeingWritten)
{
    const WritingCursor writing = SampleWritingCursor();
    ASSERT_TRUE(m_collector.TaskState().SaveWriting("current.log", writing));
    // This save replaces filename and pos, which SaveWriting had also filled, but it has no read
    // time to give, so the -5 of the writing cursor stays in readtime.
    m_collector.SaveFileAndCursor("20240102.log", 10);

    RegistryKey key(m_collector.RegistryKeyName(), true);
    EXPECT_EQ(key.getString("filename"), "20240102.log");
    EXPECT_EQ(key.getInt("pos"), 10);
    EXPECT_EQ(key.getInt("readtime"), -5);
    ExpectSameWritingCursor(m_collector.FindWritingCursor(), writing);

    // A new collector of the same task reads all of it back from the store.
    CCollectTesselLog again;
    again.refreshPolicy(FirewallTask());
    ExpectSameWritingCursor(again.FindWritingCursor(), writing);
}

TEST_F(ReadCursorTest, KeyOfAnEarlierVersionIsUsedOnceAndUpgradedByTheNextSave)
{
    {
        // The braces close the key before the collector reads it. The key has fileid and fphash
        // but none of the values for the file being written, so the find falls back to filename,
        // pos and readtime and reports earlierKey.
        RegistryKey key(m_collector.RegistryKeyName(), false);
        key.setString("filename", "current.log");
        key.setInt("pos", 64);
        key.setInt("readtime", 7);
        key.setString("fileid", "2049:1234");
        key.setInt("fphash", -16);
    }
    const WritingCursor earlier = m_collector.FindWritingCursor();
    EXPECT_TRUE(earlier.present);
    EXPECT_TRUE(earlier.earlierKey);
    EXPECT_EQ(earlier.position, 64u);
    EXPECT_EQ(earlier.readTime, 7);
    ASSERT_TRUE(m_collector.TaskState().Values().legacy.present);
    // The stored -16 must come back as the same 32 bits read as unsigned.
    EXPECT_EQ(m_collector.TaskState().Values().legacy.tailHash, 0xFFFFFFF0u);

    // Saving in the present layout removes fileid and fphash, so the two layouts do not stay mixed
    // in one key and the next find no longer falls back.
    ASSERT_TRUE(m_collector.TaskState().SaveWriting("current.log", SampleWritingCursor()));
    RegistryKey key(m_collector.RegistryKeyName(), true);
    EXPECT_FALSE(key.exists("fileid"));
    EXPECT_FALSE(key.exists("fphash"));
    EXPECT_TRUE(key.exists("whead"));
    EXPECT_FALSE(m_collector.FindWritingCursor().earlierKey);
}

TEST_F(ReadCursorTest, WritingCursorWithAValueMissingOrMalformedIsNone)
{
    struct Row
    {
        const char* name;
        std::function<void(RegistryKey&)> damage;
    };
    // The rows cover a missing value, text that is not a hash, a well-formed hash whose length of
    // 4096 is above what is kept (the sample's 1024 is accepted), and a value of the wrong type.
    // One bad value is enough to discard the writing cursor.
    const std::vector<Row> rows = {
        {"no head", [](RegistryKey& k) { k.deleteValue("whead"); }},
        {"no window", [](RegistryKey& k) { k.deleteValue("wwindow"); }},
        {"no position", [](RegistryKey& k) { k.deleteValue("wpos"); }},
        {"head not a hash", [](RegistryKey& k) { k.setString("whead", "12:zz"); }},
        {"head longer than kept", [](RegistryKey& k) { k.setString("whead", "4096:0000000000000001"); }},
        {"window as a number", [](RegistryKey& k) { k.setInt("wwindow", 3); }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        testsupport::ScopedHostDirectory host;
        {
            CCollectTesselLog writer;
            writer.refreshPolicy(FirewallTask());
            ASSERT_TRUE(writer.TaskState().SaveWriting("current.log", SampleWritingCursor()));
            // The damage is done directly in the store and judged by a second collector, because
            // the writer may still hold the sound cursor in memory.
            RegistryKey key(writer.RegistryKeyName(), false);
            row.damage(key);
        }
        CCollectTesselLog reader;
        reader.refreshPolicy(FirewallTask());
        const WritingCursor found = reader.FindWritingCursor();
        // What is left is the last cursor on the file being written, as an earlier version kept it.
        EXPECT_TRUE(!found.present || found.earlierKey);
    }
}

// A store that is not a database: saves and finds log their failure once, return normally,
// and the cursor held in memory is what reading goes on from; once the store works again the
// memory is written to it.
TEST_F(ReadCursorTest, StoreFailuresAreLoggedOnceAndTheMemoryHoldsUntilTheStoreWorks)
{
    testsupport::MakeDirectories(m_host.file("log/fw"));
    testsupport::WriteFile(LogFile("current.log"), "line\n");
    const std::string good = RegistryStorePath();
    const std::string broken = m_host.file("broken.db");
    // The file exists and can be opened, but 4096 x characters are no database, so accesses to the
    // store fail.
    testsupport::WriteFile(broken, std::string(4096, 'x'));
    SetRegistryStorePath(broken);
    testsupport::CapturedLog log;

    EXPECT_NO_THROW(m_collector.SaveFileAndCursor("a.log", 1));
    EXPECT_NO_THROW(m_collector.SaveFileAndCursor("current.log", 3, 2));
    // One spell: the first failed access (here the read before the first save) says so, once.
    EXPECT_EQ(log.Count("Exception happened in file: CollectTesselLog"), 1u);
    EXPECT_EQ(log.Count("registry store cannot be"), 1u);
    EXPECT_TRUE(m_collector.TaskState().Failing());

    std::string name;
    std::uint64_t position = 0;
    std::int32_t readTime = 0;
    // The store is still broken here, so 3 and 2 can have come from memory alone, where the second
    // save has replaced the first one's a.log.
    ASSERT_TRUE(m_collector.FindFileAndCursor(name, position, readTime));
    EXPECT_EQ(name, "current.log");
    EXPECT_EQ(position, 3u);
    EXPECT_EQ(readTime, 2);

    SetRegistryStorePath(good);
    // This is the first access after the repair. It ends the failing spell, logs the recovery once
    // and writes the new position.
    m_collector.SaveFileAndCursor("current.log", 5, 2);
    EXPECT_FALSE(m_collector.TaskState().Failing());
    EXPECT_EQ(log.Count("registry store works again", "SaveFileAndCursor"), 1u);
    RegistryKey key(m_collector.RegistryKeyName(), true);
    EXPECT_EQ(key.getInt("pos"), 5);
}
// Both saves split the 64-bit position into "pos" (low word) and "poshigh"; both finds join them.
TEST_F(ReadCursorTest, PositionsRoundTripThroughBothWords)
{
    struct Row
    {
        const char* name;
        std::uint64_t position;
        int storedLow;
        int storedHigh;
    };
    // 5 GiB + 7 is 1 * 2^32 + 1073741831, hence the two stored words. The rows run in order
    // against one key, and the last depends on it: the row before leaves -1 in poshigh, which a
    // save of 10 must overwrite with 0.
    const std::vector<Row> rows = {
        {"zero", 0, 0, 0},
        {"low word with the top bit set", 0x80000000u, -2147483647 - 1, 0},
        {"largest 32-bit offset", 0xFFFFFFFFu, -1, 0},
        {"4 GiB", 0x100000000u, 0, 1},
        {"5 GiB and 7", 5ull * 1024 * 1024 * 1024 + 7, 1073741831, 1},
        {"largest offset", 0xFFFFFFFFFFFFFFFFull, -1, -1},
        {"small after large clears the high word", 10, 10, 0},
    };
    testsupport::MakeDirectories(m_host.file("data/fw"));
    // An empty file is enough: the two-output find asks whether the file exists and does not hold
    // the offset against its size.
    testsupport::WriteFile(DataFile("big.log"), "");
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The find has to match the save: big.log is a data file, which the three-output find
        // would refuse, while current.log is not laid out here, which the two-output find would
        // need.
        for (int form = 2; form <= 3; ++form)
        {
            SCOPED_TRACE(form == 2 ? "two-value save" : "three-value save");
            if (form == 2)
                m_collector.SaveFileAndCursor("big.log", row.position);
            else
                m_collector.SaveFileAndCursor("current.log", row.position, 1);
            {
                RegistryKey key(m_collector.RegistryKeyName(), true);
                EXPECT_EQ(key.getInt("pos"), row.storedLow);
                EXPECT_EQ(key.getInt("poshigh"), row.storedHigh);
            }
            std::string name;
            std::uint64_t position = 0;
            std::int32_t readTime = 0;
            const bool found = form == 2 ? m_collector.FindFileAndCursor(name, position)
                                         : m_collector.FindFileAndCursor(name, position, readTime);
            ASSERT_TRUE(found);
            EXPECT_EQ(position, row.position);
        }
    }
}

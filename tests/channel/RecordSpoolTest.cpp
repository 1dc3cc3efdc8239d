// records.log read as the forwarder's spool: only complete records, never past a NUL of a
// file sized ahead of its records until that NUL has stood, and a file that no longer
// reaches the offset said so. Time is given by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <unistd.h>

#include "channel/RecordSpool.h"
#include "support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

using Clock = CRecordSpool::Clock;

const Clock::time_point kStart = Clock::time_point() + 1000h;

}  // namespace

TEST(RecordSpoolTest, ReadsTheCompleteRecordsAfterTheOffset)
{
    const struct
    {
        const char* name;
        std::string content;
        std::uint64_t from;
        bool reaches;
        std::string records;
    } cases[] = {
        {"from the start", "a\nbc\n", 0, true, "a\nbc\n"},
        {"after a record", "a\nbc\n", 2, true, "bc\n"},
        {"at the end", "a\nbc\n", 5, true, ""},
        {"a record being written is left", "a\nbc", 0, true, "a\n"},
        {"only a part record", "abc", 0, true, ""},
        {"empty records are records", "\n\n", 0, true, "\n\n"},
        {"empty file", "", 0, true, ""},
        {"zeros of a file sized ahead", "a\n\0\0\0\0"s, 0, true, "a\n"},
        {"zeros after the offset", "a\n\0\0\0\0"s, 2, true, ""},
        {"zeros then a record filled in later", "a\n\0\0\0\nb\n"s, 0, true, "a\n"},
        {"truncated below the offset", "a\n", 4, false, ""},
        {"truncated to nothing", "", 3, false, ""},
        {"replaced: no newline before the offset", "abcdef\n", 3, false, ""},
        {"replaced: a record longer than before", "a\nbc\n", 3, false, ""},
    };
    TempDir dir;
    const std::string path = dir.file("records.log");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(path, c.content);
        CRecordSpool spool(path);
        std::string_view records = "stale";
        EXPECT_EQ(spool.Read(c.from, kStart, records), c.reaches);
        EXPECT_EQ(std::string(records), c.records);
    }
}

TEST(RecordSpoolTest, AMissingFileHoldsNothingYet)
{
    TempDir dir;
    CRecordSpool spool(dir.file("records.log"));
    std::string_view records;
    EXPECT_TRUE(spool.Read(0, kStart, records));
    EXPECT_TRUE(records.empty());
    EXPECT_FALSE(spool.Read(10, kStart, records));
}

// A NUL before a newline is where the writer has not filled in yet, until it stays there
// for the settle time: then it is a byte of its record. The time counts from the first
// look at that NUL, and again when the NUL is somewhere else.
TEST(RecordSpoolTest, ANulBeforeANewlineHoldsTheRecordsUntilItHasStood)
{
    TempDir dir;
    const std::string path = dir.file("records.log");
    const auto settle = CRecordSpool::NulSettleTime();
    WriteFile(path, "a\nb\0c\nd\n"s);
    CRecordSpool spool(path);
    std::string_view records;
    ASSERT_TRUE(spool.Read(0, kStart, records));
    EXPECT_EQ(std::string(records), "a\n");
    ASSERT_TRUE(spool.Read(2, kStart + 1ms, records));
    EXPECT_EQ(std::string(records), "");
    ASSERT_TRUE(spool.Read(2, kStart + settle - 1ms, records));
    EXPECT_EQ(std::string(records), "");
    ASSERT_TRUE(spool.Read(2, kStart + settle, records));
    EXPECT_EQ(std::string(records), "b\0c\nd\n"s);

    // The writer filled that NUL in and a new one stands further on: its own time counts.
    WriteFile(path, "a\nbxc\nd\0\n"s);
    ASSERT_TRUE(spool.Read(2, kStart + 10s, records));
    EXPECT_EQ(std::string(records), "bxc\n");
    ASSERT_TRUE(spool.Read(6, kStart + 10s + settle - 1ms, records));
    EXPECT_EQ(std::string(records), "");
    ASSERT_TRUE(spool.Read(6, kStart + 10s + settle, records));
    EXPECT_EQ(std::string(records), "d\0\n"s);
}

TEST(RecordSpoolTest, ARecordLongerThanOneReadComesWhole)
{
    TempDir dir;
    const std::string path = dir.file("records.log");
    const std::string longRecord(3 * CRecordSpool::ReadChunk() + 17, 'x');
    WriteFile(path, "a\n" + longRecord);
    CRecordSpool spool(path);
    std::string_view records;
    ASSERT_TRUE(spool.Read(2, kStart, records));
    EXPECT_TRUE(records.empty()) << "no newline yet";
    AppendFile(path, "\nb\n");
    ASSERT_TRUE(spool.Read(2, kStart, records));
    // Compared, not printed: a failure would print megabytes.
    EXPECT_GE(records.size(), longRecord.size() + 1);
    EXPECT_TRUE(records.substr(0, longRecord.size() + 1) == longRecord + "\n");
    // A file sized far ahead of its records does not make the read grow over its zeros.
    WriteFile(path, "a\n" + std::string(3 * CRecordSpool::ReadChunk(), '\0'));
    ASSERT_TRUE(spool.Read(0, kStart, records));
    EXPECT_EQ(std::string(records), "a\n");
}

// Reading on from where each read ended gives every record once, in order, whatever the
// lengths, and each read ends at a record's newline.
TEST(RecordSpoolTest, ReadsInTurnCoverEveryRecordOnce)
{
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::string content;
    while (content.size() < 3 * CRecordSpool::ReadChunk())
    {
        const std::size_t length = random() % 50 == 0 ? random() % (CRecordSpool::ReadChunk() / 2) : random() % 300;
        content += std::string(length, static_cast<char>('a' + random() % 26)) + "\n";
    }
    content += "partial";
    TempDir dir;
    const std::string path = dir.file("records.log");
    WriteFile(path, content);
    CRecordSpool spool(path);
    std::string read;
    std::uint64_t from = 0;
    int reads = 0;
    for (std::string_view records; spool.Read(from, kStart, records) && !records.empty(); ++reads)
    {
        ASSERT_LE(reads, 100);
        ASSERT_EQ(records.back(), '\n');
        read.append(records);
        from += records.size();
    }
    EXPECT_GT(reads, 1);
    EXPECT_EQ(read, content.substr(0, content.size() - std::string("partial").size()));
}

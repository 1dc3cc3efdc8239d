// The forwarded-place file: what a load makes of every file a crash, a full disk, a stranger or
// an older version (an offset alone) can leave, and that a save which fails leaves the old
// place whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "channel/ForwardedOffset.h"
#include "platform/ChannelFile.h"
#include "support/TestSupport.h"
#include "ForwardedOffsetLoad.h"

using namespace testsupport;
using namespace forwardedoffsettest;
using namespace std::string_literals;

TEST(ForwardedOffsetTest, PathIsBesideTheRecords)
{
    EXPECT_EQ(ForwardedOffsetPath("/home/x/records.log"), "/home/x/records.log.forwarded");
}

// An older version saved an offset alone: it is read only when whole.
TEST(ForwardedOffsetTest, LoadTakesOnlyAWholeOlderOffset)
{
    const struct
    {
        const char* name;
        std::string content;
        ForwardedOffsetStatus status;
        std::uint64_t offset;
    } cases[] = {
        {"whole offset", "12345\n", ForwardedOffsetStatus::Read, 12345},
        {"zero", "0\n", ForwardedOffsetStatus::Read, 0},
        {"leading zeros", "007\n", ForwardedOffsetStatus::Read, 7},
        {"largest 19 digits", "9999999999999999999\n", ForwardedOffsetStatus::Read, 9999999999999999999ull},
        {"what follows the newline is not looked at", "12\n99\n", ForwardedOffsetStatus::Read, 12},
        {"empty", "", ForwardedOffsetStatus::Invalid, 0},
        {"cut short before its newline", "12345", ForwardedOffsetStatus::Invalid, 0},
        {"newline only", "\n", ForwardedOffsetStatus::Invalid, 0},
        {"20 digits", "18446744073709551615\n", ForwardedOffsetStatus::Invalid, 0},
        {"more digits than one read", std::string(40, '1') + "\n", ForwardedOffsetStatus::Invalid, 0},
        {"allocated, never written", "\0\0\0\0\0\0\0\0"s, ForwardedOffsetStatus::Invalid, 0},
        {"leading space", " 12\n", ForwardedOffsetStatus::Invalid, 0},
        {"sign", "+12\n", ForwardedOffsetStatus::Invalid, 0},
        {"negative", "-1\n", ForwardedOffsetStatus::Invalid, 0},
        {"carriage return", "12\r\n", ForwardedOffsetStatus::Invalid, 0},
        {"digits then text", "12abc\n", ForwardedOffsetStatus::Invalid, 0},
        {"NUL after the digits", "12\0\n"s, ForwardedOffsetStatus::Invalid, 0},
    };
    TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("records.log.forwarded");
        WriteFile(path, c.content);
        const Loaded loaded = Load(path);
        EXPECT_STREQ(StatusName(loaded.status), StatusName(c.status));
        EXPECT_EQ(loaded.offset, c.offset);
        EXPECT_EQ(loaded.legacy, c.status == ForwardedOffsetStatus::Read);
    }
}

// What each system says of these differs (Windows finds no file under a file); neither gives
// an offset.
TEST(ForwardedOffsetTest, LoadOfAFolderOrAPathUnderAFileGivesNoOffset)
{
    TempDir dir;
    WriteFile(dir.file("plain"), "1\n");
    MakeDirectories(dir.file("directory"));

    EXPECT_STREQ(StatusName(Load(dir.file("missing")).status), "Absent");
    const Loaded underAFile = Load(dir.file("plain/offset"));
    EXPECT_NE(underAFile.status, ForwardedOffsetStatus::Read);
    EXPECT_EQ(underAFile.offset, 0u);
    const Loaded directory = Load(dir.file("directory"));
    EXPECT_NE(directory.status, ForwardedOffsetStatus::Read);
    EXPECT_EQ(directory.offset, 0u);
}

TEST(ForwardedOffsetTest, SaveReplacesThePlaceWhole)
{
    TempDir dir;
    const std::string path = dir.file("records.log.forwarded");
    std::string failure;
    for (const std::uint64_t offset : {std::uint64_t{1234567}, std::uint64_t{0}, std::uint64_t{9999999999999999999ull}})
    {
        ASSERT_TRUE(SaveForwardedPlace(path, 7, offset, failure)) << failure;
        EXPECT_EQ(ReadFile(path), "7 " + std::to_string(offset) + "\n");
        const Loaded loaded = Load(path);
        EXPECT_STREQ(StatusName(loaded.status), "Read");
        EXPECT_FALSE(loaded.legacy);
        EXPECT_EQ(loaded.number, 7u);
        EXPECT_EQ(loaded.offset, offset);
    }
    EXPECT_FALSE(ChannelPathExists(path + ".tmp"));
}

// A crash between writing the temporary file and renaming it, or a save that cannot be
// done, leaves the place that was saved before.
TEST(ForwardedOffsetTest, ASaveThatFailsLeavesTheOldOffset)
{
    TempDir dir;
    const std::string path = dir.file("records.log.forwarded");
    std::string failure;
    ASSERT_TRUE(SaveForwardedPlace(path, 2, 4096, failure)) << failure;

    WriteFile(path + ".tmp", "81");  // left by a crash in the middle of a save
    EXPECT_EQ(Load(path).offset, 4096u);

    ASSERT_TRUE(RemoveChannelFile(path + ".tmp"));
    MakeDirectories(path + ".tmp");  // the temporary file cannot be made
    failure.clear();
    EXPECT_FALSE(SaveForwardedPlace(path, 2, 5000, failure));
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(ReadFile(path), "2 4096\n");

    failure.clear();
    EXPECT_FALSE(SaveForwardedPlace(dir.file("gone/records.log.forwarded"), 1, 1, failure));
    EXPECT_FALSE(failure.empty());
}

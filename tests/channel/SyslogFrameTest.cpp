// Records as RFC 5424 messages in RFC 6587 octet-counting frames, checked against frames
// written out by hand and against a decoder of the framing written here from the RFC.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "channel/SyslogFrame.h"

using namespace std::string_literals;

namespace {

// "<14>1 T H harvex - - - ": 23 octets.
const std::string kHeader = SyslogHeader("T", "H");

// One row of the framing table. kHeader is 23 octets, so a record of 3 octets makes a message of
// 26.
struct FrameCase
{
    const char* name;
    std::string records;
    std::string expectedFrames;
    // One pair per frame: how far the output reaches after it, then how far the input is used,
    // newline included. For "a\nbc\n" the frames take 2 + 1 + 24 = 27 and 2 + 1 + 25 = 28 octets,
    // hence {27, 2} and {55, 5}.
    std::vector<FrameEnd> expectedEnds;
    std::size_t expectedFramed;
};

// Splits octet-counted frames the way a receiver does: "LEN SP" then LEN octets. Empty
// when the text is not a sequence of whole frames.
std::vector<std::string> DecodeFrames(const std::string& text)
{
    std::vector<std::string> messages;
    std::size_t at = 0;
    while (at < text.size())
    {
        std::size_t length = 0;
        std::size_t digits = 0;
        while (at + digits < text.size() && text[at + digits] >= '0' && text[at + digits] <= '9')
            length = length * 10 + static_cast<std::size_t>(text[at + digits++] - '0');
        // The order matters: positions are checked against the end of the text before they are
        // read, and by the last test at + digits is below text.size(), so the subtraction can't
        // wrap. Refusing a leading zero also rules out a length of 0.
        if (digits == 0 || text[at] == '0' || at + digits >= text.size() || text[at + digits] != ' ' ||
            text.size() - (at + digits + 1) < length)
            return {};
        messages.push_back(text.substr(at + digits + 1, length));
        at += digits + 1 + length;
    }
    return messages;
}

}  // namespace

TEST(SyslogFrameTest, HeaderHoldsPriorityVersionTimeHostAndAppName)
{
    EXPECT_EQ(kHeader, "<14>1 T H harvex - - - ");
    EXPECT_EQ(SyslogHeader("2024-05-01T10:00:00.123456Z", "box-1"),
              "<14>1 2024-05-01T10:00:00.123456Z box-1 harvex - - - ");
}

TEST(SyslogFrameTest, FramesEachCompleteRecordAsOneMessage)
{
    // The s suffix on the NUL row keeps the bytes after the NUL; a plain literal would end the
    // string there. Input after the last newline isn't counted as framed: "a\nbc" gives 2, which
    // leaves "bc" to the caller.
    const FrameCase cases[] = {
        {"plain record", "a=1\n", "26 "s + kHeader + "a=1", {{29, 4}}, 4},
        {"empty record", "\n", "23 "s + kHeader, {{26, 1}}, 1},
        {"two records", "a\nbc\n", "24 "s + kHeader + "a" + "25 " + kHeader + "bc", {{27, 2}, {55, 5}}, 5},
        {"spaces and tabs kept", " a\tb \n", "28 "s + kHeader + " a\tb ", {{31, 6}}, 6},
        {"NUL byte inside counted", "a\0b\n"s, "26 "s + kHeader + "a\0b"s, {{29, 4}}, 4},
        {"carriage return is part of the record", "a\r\n", "25 "s + kHeader + "a\r", {{28, 3}}, 3},
        {"length in octets, not characters", "\xc3\xa9\n", "25 "s + kHeader + "\xc3\xa9", {{28, 3}}, 3},
        {"record that looks like a frame", "9 x\n", "26 "s + kHeader + "9 x", {{29, 4}}, 4},
        {"text after the last newline left out", "a\nbc", "24 "s + kHeader + "a", {{27, 2}}, 2},
        {"no newline at all", "abc", "", {}, 0},
        {"nothing", "", "", {}, 0},
    };
    for (const FrameCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string frames;
        std::vector<FrameEnd> ends;
        EXPECT_EQ(AppendSyslogFrames(kHeader, c.records.data(), c.records.size(), frames, ends), c.expectedFramed);
        EXPECT_EQ(frames, c.expectedFrames);
        ASSERT_EQ(ends.size(), c.expectedEnds.size());
        for (std::size_t i = 0; i < ends.size(); ++i)
        {
            EXPECT_EQ(ends[i].frameEnd, c.expectedEnds[i].frameEnd) << "frame " << i;
            EXPECT_EQ(ends[i].recordEnd, c.expectedEnds[i].recordEnd) << "frame " << i;
        }
    }
}

TEST(SyslogFrameTest, FramesAppendedAfterEarlierOnesAreMeasuredFromWhereThoseEnded)
{
    std::string frames = "earlier";
    std::vector<FrameEnd> ends = {{7, 1}};
    AppendSyslogFrames(kHeader, "a\n", 2, frames, ends);
    EXPECT_EQ(frames, "earlier24 " + kHeader + "a");
    ASSERT_EQ(ends.size(), 2u);
    // The new frame starts at offset 7 and is 27 octets long, yet its end is 27 and not 34:
    // positions count from where this call began to append, not from the start of `frames`.
    EXPECT_EQ(ends[1].frameEnd, 27u);
    EXPECT_EQ(ends[1].recordEnd, 2u);
}

// Whatever bytes the records hold (but a newline), a receiver gets each record back as one
// message, and each frame end points at the end of its frame and record.
TEST(SyslogFrameTest, EveryRecordDecodesBackWhateverItHolds)
{
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::string> records;
    std::string text;
    for (int i = 0; i < 500; ++i)
    {
        // About a third of the records may reach 1,999 bytes and the rest 39, so the length
        // prefixes can have two, three or four digits. Empty records can occur too.
        std::string record(random() % 3 == 0 ? random() % 2000 : random() % 40, ' ');
        for (char& c : record)
        {
            c = static_cast<char>(random() % 256);
            // A newline would split the record in two and upset the counts below.
            if (c == '\n')
                c = '\0';
        }
        records.push_back(record);
        text += record + "\n";
    }
    std::string frames;
    std::vector<FrameEnd> ends;
    ASSERT_EQ(AppendSyslogFrames(kHeader, text.data(), text.size(), frames, ends), text.size());
    const std::vector<std::string> messages = DecodeFrames(frames);
    // DecodeFrames returns nothing for broken framing, so that fails here before anything is
    // indexed.
    ASSERT_EQ(messages.size(), records.size());
    ASSERT_EQ(ends.size(), records.size());
    std::size_t frameEnd = 0;
    std::size_t recordEnd = 0;
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        ASSERT_EQ(messages[i], kHeader + records[i]) << "record " << i;
        // Running total of digits, space and message: a message of 26 octets adds 2 + 1 + 26 = 29.
        // The input side adds the record and its newline.
        frameEnd += std::to_string(messages[i].size()).size() + 1 + messages[i].size();
        recordEnd += records[i].size() + 1;
        ASSERT_EQ(ends[i].frameEnd, frameEnd) << "record " << i;
        ASSERT_EQ(ends[i].recordEnd, recordEnd) << "record " << i;
    }
}

// Each byte outside '!' to '~' becomes one '-', so a name that isn't empty keeps its length: the
// five bytes of the UTF-8 row give the five of "h--st". Space and DEL lie just outside the two
// edges.
TEST(SyslogFrameTest, HostNameKeepsOnlyPrintableAscii)
{
    const struct
    {
        const char* name;
        std::string raw;
        std::string expected;
    } cases[] = {
        {"plain name", "box-1.example", "box-1.example"},
        {"empty becomes the nil value", "", "-"},
        {"space", "my box", "my-box"},
        {"tab and DEL", "a\tb\x7f", "a-b-"},
        {"each byte of a UTF-8 character", "h\xc3\xb4st", "h--st"},
        {"printable edges kept", "!~", "!~"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SyslogHostName(c.raw), c.expected);
    }
    const std::string local = LocalSyslogHostName();
    EXPECT_FALSE(local.empty());
    // The local name must already be in its final form, so passing it through again changes
    // nothing.
    EXPECT_EQ(SyslogHostName(local), local);
}

TEST(SyslogFrameTest, TimestampIsUtcWithMicroseconds)
{
    // Nanoseconds are cut to whole microseconds: 123456789 gives 123456. Rounding 999999999 up
    // would have to carry into the next second, 10:00:01.
    const struct
    {
        const char* name;
        struct timespec when;
        const char* expected;
    } cases[] = {
        {"epoch", {0, 0}, "1970-01-01T00:00:00.000000Z"},
        {"microseconds", {1714557600, 123456789}, "2024-05-01T10:00:00.123456Z"},
        {"nanoseconds cut, not rounded", {1714557600, 999999999}, "2024-05-01T10:00:00.999999Z"},
        {"leap day", {951782400, 1000}, "2000-02-29T00:00:00.000001Z"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SyslogTimestamp(c.when), c.expected);
    }
}

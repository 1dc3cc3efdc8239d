/*
 * Checks how LineReader cuts a file into lines and which byte offset it reports after each one.
 * ReadAll drives a reader to its end for a given start and buffer size, and its lines and
 * positions are compared either with hand-written rows or with ReferenceLines, a plain getline
 * loop. Further tests drive a reader directly to check the bytes kept behind the position, the cut
 * at the line limit, and reads that fail. Small buffers recur throughout, so that lines and their
 * CR LF endings fall across refills.
 */
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "collect/LineReader.h"
#include "platform/ReadOnlyFile.h"
#include "support/TestSupport.h"

namespace {

// A line as handed on, with the position after it.
using Line = std::pair<std::string, std::uint64_t>;

// Passing `failed` hands the reader's error state to the caller; leaving it null makes any read
// error a test failure.
std::vector<Line> ReadAll(const std::string& path, std::uint64_t start, std::size_t bufferSize, bool* failed = nullptr)
{
    CReadOnlyFile file;
    EXPECT_TRUE(file.Open(path));
    LineReader reader(file, bufferSize);
    EXPECT_TRUE(reader.Start(start));
    std::vector<Line> lines;
    std::string_view line;
    while (reader.NextLine(line))
        lines.emplace_back(std::string(line), reader.Position());
    // A further call after the end must fail again and leave the position alone.
    EXPECT_FALSE(reader.NextLine(line));
    // With no lines the position must still equal `start`, even when that is beyond the end, such
    // as 100 in an 11-byte file.
    EXPECT_EQ(lines.empty() ? start : lines.back().second, reader.Position());
    if (failed != nullptr)
        *failed = reader.Failed();
    else
        EXPECT_FALSE(reader.Failed());
    return lines;
}

// What a plain getline loop reads from `start`, with the positions it consumed.
std::vector<Line> ReferenceLines(const std::string& path, std::uint64_t start)
{
    // Binary mode keeps carriage returns and byte offsets as they are in the file on platforms
    // that translate line ends.
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start));
    std::vector<Line> lines;
    std::uint64_t position = start;
    std::string line;
    while (std::getline(in, line))
    {
        // getline sets eof when it runs out of data before a line feed, so such a last line
        // consumes only its own bytes. For "a\nbc" the positions are 2 and then 4.
        const bool fed = !in.eof();
        position += line.size() + (fed ? 1 : 0);
        // The position is advanced first, because a dropped carriage return still counts as
        // consumed: "a\r\n" yields "a" at 3. Without a line feed the carriage return is part of
        // the text.
        if (fed && !line.empty() && line.back() == '\r')
            line.pop_back();
        lines.emplace_back(line, position);
    }
    return lines;
}

struct ReadRow
{
    // Positions in `expected` are offsets from the start of the file, not from `start`: reading
    // "alpha\nbeta\n" from 2 gives "pha" at 6.
    const char* name;
    std::string content;
    std::uint64_t start;
    std::vector<Line> expected;
};

TEST(LineReaderTest, SplitsLinesAndTracksPositions)
{
    const std::string spanning(200, 'x');
    const std::vector<ReadRow> rows = {
        {"line feeds", "a\nbb\n", 0, {{"a", 2}, {"bb", 5}}},
        {"carriage return before line feed dropped", "a\r\nbb\r\n", 0, {{"a", 3}, {"bb", 7}}},
        {"lone carriage returns stay", "a\rb\nc\r", 0, {{"a\rb", 4}, {"c\r", 6}}},
        {"only the last of two carriage returns dropped", "a\r\r\n", 0, {{"a\r", 4}}},
        {"empty lines", "\n\n\r\n", 0, {{"", 1}, {"", 2}, {"", 4}}},
        {"last line without line feed", "a\nbc", 0, {{"a", 2}, {"bc", 4}}},
        {"empty file", "", 0, {}},
        {"start in the middle of a line", "alpha\nbeta\n", 2, {{"pha", 6}, {"beta", 11}}},
        {"start at a line start", "alpha\nbeta\n", 6, {{"beta", 11}}},
        {"start between carriage return and line feed", "ab\r\ncd\n", 3, {{"", 4}, {"cd", 7}}},
        {"start at the end", "alpha\nbeta\n", 11, {}},
        {"start beyond the end", "alpha\nbeta\n", 100, {}},
        {"start far beyond the end", "alpha\n", 1u << 30, {}},
        {"line spanning many refills", spanning + "\r\nz\n", 0, {{spanning, 202}, {"z", 204}}},
    };
    testsupport::TempDir dir;
    for (const ReadRow& row : rows)
    {
        const std::string path = dir.file("row.log");
        testsupport::WriteFile(path, row.content);
        // Sizes 1 to 3 force refills inside short lines, including between a carriage return and
        // its line feed.
        for (const std::size_t bufferSize : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(16),
                                             LineReader::kDefaultBuffer})
        {
            SCOPED_TRACE(std::string(row.name) + ", buffer " + std::to_string(bufferSize));
            EXPECT_EQ(row.expected, ReadAll(path, row.start, bufferSize));
        }
    }
}

TEST(LineReaderTest, BytesBeforeFollowsThePositionAcrossRefills)
{
    testsupport::TempDir dir;
    std::string content;
    for (int i = 0; i < 40; ++i)
        content += std::string(static_cast<std::size_t>(i * 7 % 90), static_cast<char>('a' + i % 26)) + "\r\n";
    const std::string path = dir.file("a.log");
    testsupport::WriteFile(path, content);
    // The expected answer is the shortest of what precedes the position, what was asked for and
    // kKeepBehind. At position 10 a request for 64 can give 10 bytes at most.
    auto before = [&](std::uint64_t position, std::size_t count) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
            {position, count, LineReader::kKeepBehind}));
        return content.substr(static_cast<std::size_t>(position) - n, n);
    };

    // Start 10 lies between the CR and LF of the second line: 2 bytes for the empty first line, 7
    // letters and the CR.
    for (const std::uint64_t start : {std::uint64_t(0), std::uint64_t(10), std::uint64_t(64), std::uint64_t(500)})
    {
        SCOPED_TRACE("start " + std::to_string(start));
        CReadOnlyFile file;
        ASSERT_TRUE(file.Open(path));
        LineReader reader(file, 16);
        ASSERT_TRUE(reader.Start(start));
        // Asked before any line is read, so Start itself must make the preceding bytes available.
        EXPECT_EQ(before(start, 64), reader.BytesBefore(64));
        std::string_view line;
        while (reader.NextLine(line))
        {
            for (const std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(32), std::size_t(64),
                                            std::size_t(1000)})
                ASSERT_EQ(before(reader.Position(), count), reader.BytesBefore(count)) << "count " << count;
        }
        EXPECT_EQ(content.size(), reader.Position());
    }

    CReadOnlyFile file;
    ASSERT_TRUE(file.Open(path));
    LineReader reader(file, 16);
    // A start past the end has no bytes directly before it, so the result is empty although the
    // position is not zero.
    ASSERT_TRUE(reader.Start(content.size() + 10));
    EXPECT_TRUE(reader.BytesBefore(64).empty());
}

TEST(LineReaderTest, LongLinesGrowTheBufferAndComeInPiecesPastTheLimit)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("long.log");
    const std::string tenMiB(10u << 20, 'm');
    testsupport::WriteFile(path, tenMiB + "\nshort\n");
    // The second position adds 7: the long line's line feed, then "short" and its own.
    EXPECT_EQ((std::vector<Line>{{tenMiB, tenMiB.size() + 1}, {"short", tenMiB.size() + 7}}),
              ReadAll(path, 0, 4096));

    // A line of exactly the limit comes whole, even with its CR LF; one byte more is cut.
    const std::size_t max = LineReader::kMaxLine;
    {
        // The inner scope closes the stream, so all bytes are written before the reader opens the
        // file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << std::string(max, 'a') << "\r\n" << std::string(max + 1, 'b') << "\n" << "x";
    }
    CReadOnlyFile file;
    ASSERT_TRUE(file.Open(path));
    LineReader reader(file, 4096);
    ASSERT_TRUE(reader.Start(0));
    std::string_view line;
    ASSERT_TRUE(reader.NextLine(line));
    EXPECT_EQ(max, line.size());
    EXPECT_EQ(std::string::npos, line.find_first_not_of('a'));
    EXPECT_EQ(max + 2, reader.Position());
    ASSERT_TRUE(reader.NextLine(line));
    EXPECT_EQ(max, line.size());
    EXPECT_EQ(std::string::npos, line.find_first_not_of('b'));
    // The cut piece consumes no line feed: max + 2 for the first line plus max. The leftover "b"
    // and its line feed then add 2.
    EXPECT_EQ(2 * max + 2, reader.Position());
    ASSERT_TRUE(reader.NextLine(line));
    EXPECT_EQ("b", line);
    EXPECT_EQ(2 * max + 4, reader.Position());
    ASSERT_TRUE(reader.NextLine(line));
    EXPECT_EQ("x", line);
    EXPECT_EQ(2 * max + 5, reader.Position());
    EXPECT_FALSE(reader.NextLine(line));
}

TEST(LineReaderTest, ReadErrorsStopTheReaderAndSetFailed)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("a.log");
    testsupport::WriteFile(path, "first line\n" + std::string(200, 's') + "\n");

    CReadOnlyFile closed;
    LineReader unopened(closed, 16);
    EXPECT_FALSE(unopened.Start(0));
    EXPECT_TRUE(unopened.Failed());
    std::string_view line;
    EXPECT_FALSE(unopened.NextLine(line));

    CReadOnlyFile file;
    ASSERT_TRUE(file.Open(path));
    LineReader reader(file, 16);
    ASSERT_TRUE(reader.Start(0));
    ASSERT_TRUE(reader.NextLine(line));
    EXPECT_EQ("first line", line);
    // The 200-byte line cannot fit in the 16-byte buffer, so the next call has to read from the
    // closed file. It must hand out no partial line, and the position stays at 11, just after the
    // first line.
    file.Close();
    EXPECT_FALSE(reader.NextLine(line));
    EXPECT_TRUE(reader.Failed());
    EXPECT_EQ(11u, reader.Position());
}

TEST(LineReaderTest, AgreesWithAGetlineReferenceOnRandomFiles)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("random.log");
    for (const unsigned seed : {1u, 2u, 3u, 4u})
    {
        // Fixed seeds, with plain remainders instead of library distributions, give the same files
        // on every platform.
        std::mt19937 random(seed);
        std::string content;
        const int lineCount = 2000 + static_cast<int>(random() % 2000);
        for (int i = 0; i < lineCount; ++i)
        {
            const std::size_t length = random() % 5 == 0 ? random() % 400 : random() % 40;
            // The characters run from '!' to 'z' plus stray carriage returns, never a line feed,
            // so line feeds come only from the end of each round.
            for (std::size_t c = 0; c < length; ++c)
                content += random() % 30 == 0 ? '\r' : static_cast<char>('!' + random() % 90);
            if (random() % 3 == 0)
                content += '\r';
            content += '\n';
        }
        // Even seeds end in a carriage return with no line feed after it, which must stay in the
        // last line.
        if (seed % 2 == 0)
            content += "tail without line feed\r";
        testsupport::WriteFile(path, content);

        for (const std::size_t bufferSize : {std::size_t(1), std::size_t(7), std::size_t(64), std::size_t(100),
                                             std::size_t(4096)})
        {
            // The range includes the end of the file and one byte past it.
            const std::uint64_t start = random() % (content.size() + 2);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", buffer " + std::to_string(bufferSize) + ", start " +
                         std::to_string(start));
            const std::vector<Line> expected = ReferenceLines(path, start);
            // An empty reference is accepted only at or past the end; otherwise two empty results
            // could agree without testing anything.
            ASSERT_FALSE(expected.empty() && start < content.size());
            EXPECT_EQ(expected, ReadAll(path, start, bufferSize));
            // Random starts may skip much of the file, so one small buffer also reads it whole.
            if (bufferSize == 7)
            {
                EXPECT_EQ(ReferenceLines(path, 0), ReadAll(path, 0, bufferSize));
            }
        }
    }
}

}  // namespace

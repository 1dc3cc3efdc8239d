/*
 * Checks a product simulator that appends numbered log lines to a current file and renames that
 * file on rotation, together with the functions that read line ids back out of uploaded records.
 * The line tests build text with MakeLine alone, while the file tests go through AppendLines,
 * Rotate, Truncate and DeleteFinished and compare the files on disk with lines made again from
 * their sequence numbers. The record tests close the loop, from a line through its expected record
 * back to its id. Each test works in temporary folders of its own, so no files pass from one test
 * to another.
 */
#include "tools/ProductSimulator.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/RecordReference.h"
#include "support/TestSupport.h"

namespace
{

// Empty fields are kept and the result has at least one element: "a,,b" gives "a", "" and "b", and
// an empty line gives one empty field. Quotes have no meaning here, so a comma inside a quoted
// field would split it and upset the field count.
std::vector<std::string> SplitAtComma(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;)
    {
        const std::size_t comma = line.find(',', from);
        fields.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos)
            return fields;
        from = comma + 1;
    }
}

// A missing file and an empty one both give 0, so tests that must tell them apart ask Exists as
// well.
std::uint64_t FileSize(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

bool Exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

ProductSimulatorOptions OptionsIn(const testsupport::TempDir& dir)
{
    ProductSimulatorOptions options;
    options.logDirectory = dir.file("log/fw");
    return options;
}

}  // namespace

TEST(ProductSimulatorLine, FieldsQuotingAndLengthFollowTheOptions)
{
    // fields counts the id in front, quoted counts the fields right after the id, and lineBytes
    // includes the line end.
    struct Row
    {
        const char* name;
        unsigned fields;
        unsigned quoted;
        unsigned lineBytes;
        bool crlf;
        const char* tag;
    };
    const Row rows[] = {
        {"defaults", 20, 4, 200, false, "A"},
        {"fewest accepted fields, none quoted", 14, 0, 140, false, "B"},
        {"every middle field quoted", 14, 11, 300, false, "C"},
        {"crlf counts two bytes", 20, 4, 200, true, "A"},
        {"more fields than field kinds", 40, 6, 1024, false, "T2"},
        {"line longer than asked: no padding", 20, 4, 20, false, "A"},
    };
    // 99999999 is the largest number that fits the eight digits of an id. 1234567890 makes the id
    // two characters longer, and the line must still come out at the length asked for.
    const std::uint64_t sequences[] = {1, 123, 99999999, 1234567890};
    testsupport::TempDir dir;
    for (const Row& row : rows)
    {
        ProductSimulatorOptions options = OptionsIn(dir);
        options.fields = row.fields;
        options.quotedFields = row.quoted;
        options.lineBytes = row.lineBytes;
        options.crlf = row.crlf;
        options.tag = row.tag;
        CProductSimulator product(options);
        for (std::uint64_t sequence : sequences)
        {
            SCOPED_TRACE(std::string(row.name) + ", sequence " + std::to_string(sequence));
            const std::string line = product.MakeLine(sequence);
            const std::vector<std::string> fields = SplitAtComma(line);
            // Stops the test on a wrong count, because the checks below index into fields.
            ASSERT_EQ(fields.size(), row.fields);
            EXPECT_EQ(fields[0], CProductSimulator::LineId(row.tag, sequence));
            for (std::size_t i = 1; i < fields.size(); ++i)
            {
                SCOPED_TRACE("field " + std::to_string(i));
                const std::string& field = fields[i];
                // Fields 1 to quoted carry quotes and the rest must have none. With 14 fields and
                // 11 quoted, 1 to 11 are quoted and 12 and 13 stay bare.
                if (i <= row.quoted)
                {
                    // A field of one lone quote would pass both the front and the back check, so
                    // the size is tested first.
                    ASSERT_GE(field.size(), 2u);
                    EXPECT_EQ(field.front(), '"');
                    EXPECT_EQ(field.back(), '"');
                    // The search starts behind the opening quote, so the first hit must be the
                    // closing one.
                    EXPECT_EQ(field.find('"', 1), field.size() - 1) << "quote inside " << field;
                }
                else
                {
                    EXPECT_EQ(field.find('"'), std::string::npos) << field;
                }
            }
            if (row.quoted > 0)
            {
                EXPECT_NE(fields[1].find(' '), std::string::npos) << "the first quoted field holds a blank";
            }
            // Only the row that asks for 20 bytes falls below this bound. For the others the line
            // end is part of the length: 200 bytes leave 199 characters before LF and 198 before
            // CR LF.
            if (row.lineBytes > 40)
            {
                EXPECT_EQ(line.size() + (row.crlf ? 2 : 1), row.lineBytes);
            }
            else
            {
                // The last field but one takes the padding, field 18 of 0 to 19 here. It stays
                // empty once the other fields already exceed the length.
                EXPECT_TRUE(fields[row.fields - 2].empty()) << "padding where none fits";
            }

            // What the collector would upload: the quotes of middle fields vanish, the id comes back.
            const std::string record = testsupport::ExpectedRecord("T", line, "");
            // %22 is a percent-encoded quote, so finding none shows the quotes were removed and
            // not merely escaped.
            EXPECT_EQ(record.find("%22"), std::string::npos) << record;
            EXPECT_EQ(SplitAtComma(record).size(), 1u);
            EXPECT_EQ(RecordLineId(record), fields[0]);
        }
        EXPECT_NE(product.MakeLine(1), product.MakeLine(2));
    }
}

// The constructor itself must throw, before any line is asked for. Twelve quoted fields of 14 is
// one more than the eleven the test above accepts.
TEST(ProductSimulatorLine, RejectsOptionsThatCannotMakeALine)
{
    testsupport::TempDir dir;
    ProductSimulatorOptions tooFew = OptionsIn(dir);
    tooFew.fields = 2;
    // No quoted fields, so that the field count alone is at fault.
    tooFew.quotedFields = 0;
    // The braces matter: with parentheses this statement would declare a variable named tooFew
    // instead of constructing a simulator from it.
    EXPECT_THROW(CProductSimulator{tooFew}, std::invalid_argument);
    ProductSimulatorOptions tooManyQuoted = OptionsIn(dir);
    tooManyQuoted.fields = 14;
    tooManyQuoted.quotedFields = 12;
    EXPECT_THROW(CProductSimulator{tooManyQuoted}, std::invalid_argument);
    ProductSimulatorOptions noFolder;
    EXPECT_THROW(CProductSimulator{noFolder}, std::invalid_argument);
}

TEST(ProductSimulatorFiles, AppendThenRotateStartsANewFile)
{
    testsupport::TempDir dir;
    ProductSimulatorOptions options = OptionsIn(dir);
    options.tag = "R";
    CProductSimulator product(options);
    EXPECT_EQ(product.CurrentPath(), dir.file("log/fw/current.log"));
    // The empty rotation must not use up a number either, as the first real one below is still
    // 000001.
    EXPECT_TRUE(product.Rotate().empty()) << "nothing written yet, nothing to rename";

    // AppendLines returns the sequence of the first line it wrote: three lines take 1 to 3, so the
    // next call returns 4.
    EXPECT_EQ(product.AppendLines(3), 1u);
    EXPECT_EQ(product.AppendLines(2), 4u);
    EXPECT_EQ(product.LinesWritten(), 5u);
    const std::string first = product.Rotate();
    EXPECT_EQ(first, "fw_000001.log");
    // Rotation leaves no current file behind; the next append creates it.
    EXPECT_FALSE(Exists(product.CurrentPath()));
    const std::vector<std::string> finished = testsupport::ReadLines(dir.file("log/fw/" + first));
    ASSERT_EQ(finished.size(), 5u);
    // MakeLine gives the same text for the same sequence, which lets the written file be checked
    // line by line.
    for (std::size_t i = 0; i < finished.size(); ++i)
        EXPECT_EQ(finished[i], product.MakeLine(i + 1));

    EXPECT_EQ(product.AppendLines(2), 6u);
    const std::vector<std::string> current = testsupport::ReadLines(product.CurrentPath());
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(SplitAtComma(current[0])[0], "R-00000006");
    EXPECT_EQ(product.Rotate(), "fw_000002.log");
    EXPECT_EQ(testsupport::ReadLines(dir.file("log/fw/fw_000002.log")), current);
}

TEST(ProductSimulatorFiles, ARestartedProductNeverReusesAFinishedName)
{
    testsupport::TempDir dir;
    ProductSimulatorOptions options = OptionsIn(dir);
    {
        CProductSimulator product(options);
        product.AppendLines(1);
        ASSERT_EQ(product.Rotate(), "fw_000001.log");
    }
    // Leaves a gap from 2 to 6. The next name must follow the highest number present, not fill the
    // gap.
    testsupport::WriteFile(dir.file("log/fw/fw_000007.log"), "left by hand\n");
    // If the 8 in this name were taken for a number, the rotation below would give 000009.
    testsupport::WriteFile(dir.file("log/fw/fw_0000x8.log"), "not a rotation number\n");

    // The first product used sequence 1, so the restarted one carries on from 2.
    options.firstSequence = 2;
    CProductSimulator restarted(options);
    EXPECT_EQ(restarted.AppendLines(1), 2u);
    EXPECT_EQ(restarted.Rotate(), "fw_000008.log");
    EXPECT_EQ(testsupport::ReadFile(dir.file("log/fw/fw_000007.log")), "left by hand\n");
    EXPECT_EQ(testsupport::ReadLines(dir.file("log/fw/fw_000001.log")).size(), 1u);
}

TEST(ProductSimulatorFiles, TruncateEmptiesTheFileAndDeleteRemovesAFinishedOne)
{
    testsupport::TempDir dir;
    ProductSimulatorOptions options = OptionsIn(dir);
    options.crlf = true;
    CProductSimulator product(options);
    product.Truncate();  // no file yet: nothing happens
    EXPECT_FALSE(Exists(product.CurrentPath()));

    product.AppendLines(4);
    EXPECT_EQ(FileSize(product.CurrentPath()), 4u * options.lineBytes);
    product.Truncate();
    EXPECT_TRUE(Exists(product.CurrentPath()));
    EXPECT_EQ(FileSize(product.CurrentPath()), 0u);

    EXPECT_EQ(product.AppendLines(1), 5u);
    EXPECT_EQ(testsupport::ReadFile(product.CurrentPath()), product.MakeLine(5) + "\r\n");
    EXPECT_EQ(product.LinesWritten(), 5u);

    const std::string name = product.Rotate();
    EXPECT_TRUE(product.DeleteFinished(name));
    EXPECT_FALSE(Exists(dir.file("log/fw/" + name)));
    EXPECT_FALSE(product.DeleteFinished(name));
}

TEST(ProductSimulatorFiles, EveryWriteCallEndsOnALineEnd)
{
    struct Row
    {
        const char* name;
        std::size_t chunkBytes;
        std::uint64_t lines;
        std::uint64_t expectedWrites;
    };
    // With lines of 200 bytes, 1000 bytes hold five, so 12 lines go out as 5, 5 and 2. 450 bytes
    // hold two, so 7 lines take four writes.
    const Row rows[] = {
        {"five lines per write, last write short", 1000, 12, 3},
        {"chunk not a multiple of the line", 450, 7, 4},
        {"chunk smaller than a line: one line per write", 150, 3, 3},
        {"everything in one write", 64 * 1024, 100, 1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        testsupport::TempDir dir;
        ProductSimulatorOptions options = OptionsIn(dir);
        std::vector<std::uint64_t> sizes;
        const std::string path = dir.file("log/fw/current.log");
        // Records the file size after each write, which gives the byte where that write ended. The
        // callback holds references to sizes and path, so both are declared before the product and
        // outlive it.
        options.afterWrite = [&]() { sizes.push_back(FileSize(path)); };
        CProductSimulator product(options);
        product.AppendLines(row.lines, row.chunkBytes);

        EXPECT_EQ(product.WriteCalls(), row.expectedWrites);
        ASSERT_EQ(sizes.size(), row.expectedWrites);
        const std::string content = testsupport::ReadFile(path);
        std::uint64_t previous = 0;
        for (std::uint64_t size : sizes)
        {
            ASSERT_GT(size, previous);
            EXPECT_EQ(content[size - 1], '\n') << "write ended inside a line at byte " << size;
            // A write may exceed the chunk only when it is exactly one line, as with 150-byte
            // chunks and 200-byte lines.
            EXPECT_TRUE(size - previous <= row.chunkBytes || size - previous == options.lineBytes)
                << "write of " << size - previous << " bytes";
            previous = size;
        }
        EXPECT_EQ(previous, row.lines * options.lineBytes);
        EXPECT_EQ(testsupport::ReadLines(path).size(), row.lines);
    }
}

TEST(ProductSimulatorRecords, PercentDecodeAndRecordLineId)
{
    struct Row
    {
        const char* name;
        std::string text;
        std::string decoded;
    };
    // A percent sign without two hex digits behind it stays as it is, and so does one at the very
    // end.
    const std::vector<Row> rows = {
        {"plain", "abc09", "abc09"},
        {"escapes in either case", "A%2D1%20%e9", std::string("A-1 \xE9")},
        {"broken escapes kept", "%2%G1%", "%2%G1%"},
        {"empty", "", ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PercentDecode(row.text), row.decoded);
    }
    // The id is the second part between bars, decoded. It may end at a bar or at the end of the
    // record, and a record without a bar has no id.
    EXPECT_EQ(RecordLineId("T|A%2D00000007|x|y"), "A-00000007");
    EXPECT_EQ(RecordLineId("T|A%2D00000007"), "A-00000007");
    EXPECT_EQ(RecordLineId("T"), "");
}

TEST(ProductSimulatorRecords, CountRecordIdsCountsEachLineId)
{
    testsupport::TempDir dir;
    testsupport::TempDir logs;
    ProductSimulatorOptions options = OptionsIn(logs);
    CProductSimulator product(options);
    std::string content;
    for (std::uint64_t sequence : {1, 2, 2, 3, 2})
        content += testsupport::ExpectedRecord("fw", product.MakeLine(sequence), "0;2") + "\n";
    // Neither the blank line nor the one without a bar has an id, and the comparison of whole maps
    // below shows that they add no entry.
    content += "\nno field here\n";
    testsupport::WriteFile(dir.file("records.log"), content);

    const std::map<std::string, unsigned> counts = CountRecordIds(dir.file("records.log"));
    const std::map<std::string, unsigned> expected = {
        {"A-00000001", 1}, {"A-00000002", 3}, {"A-00000003", 1}};
    EXPECT_EQ(counts, expected);
    EXPECT_TRUE(CountRecordIds(dir.file("missing.log")).empty());
}

/*
 * Pins the log text encoding at two levels: single texts to and from complement hex, then whole
 * log lines. The tests are table driven, with each row's name traced so that a failure tells which
 * row broke. The line test builds some of its input with EncodeLogText, so it leans on the byte
 * values fixed by the first test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommonUtil/LogEncode.h"

namespace {

// The level takes five columns plus a blank, hence two blanks after INFO and one after ERROR.
const std::string kHeader = "05/06/24 12:34:56,123.456 [140234] INFO  ";

TEST(LogEncodeTest, EncodesEachByteAsItsComplementInUpperCaseHex)
{
    struct Row
    {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Each byte b becomes 0xFF - b: 'a' is 0x61, giving 9E. Inputs holding a zero byte need an
    // explicit length, since a plain literal would stop there.
    const std::vector<Row> rows = {
        {"ascii", "abc", "9E9D9C"},
        {"empty", "", ""},
        {"zero byte", std::string(1, '\0'), "FF"},
        {"all bits set", "\xFF", "00"},
        {"embedded zero", std::string("a\0b", 3), "9EFF9D"},
        {"non-ascii utf-8", "\xC3\xA9", "3C56"},
        {"newline", "\n", "F5"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(EncodeLogText(row.input), row.expected);
    }
}

TEST(LogEncodeTest, DecodeInvertsEncodeForEveryByte)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    std::string decoded;
    ASSERT_TRUE(DecodeLogText(EncodeLogText(all), decoded));
    EXPECT_EQ(decoded, all);

    // Starts filled, so the check proves that decoding empty text clears the output.
    std::string empty = "left over";
    ASSERT_TRUE(DecodeLogText("", empty));
    EXPECT_EQ(empty, "");
}

TEST(LogEncodeTest, DecodeRejectsTextTheEncoderCannotWrite)
{
    struct Row
    {
        const char* name;
        std::string input;
    };
    // "-1" has an even length and would pass a number parser that takes signs, so digits must be
    // checked one by one.
    const std::vector<Row> rows = {
        {"odd length", "9E9"},
        {"non-hex digit", "9G"},
        {"lower-case digits", "9e9d"},
        {"space inside", "9E 9D"},
        {"sign", "-1"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A refused text must leave the caller's output as it was.
        std::string text = "untouched";
        EXPECT_FALSE(DecodeLogText(row.input, text));
        EXPECT_EQ(text, "untouched");
    }
}

TEST(LogEncodeTest, DecodeLogLineDecodesEncodedLinesAndPassesOthersThrough)
{
    const std::string tag = "CServiceWorker";
    const std::string encodedTag = EncodeLogText(tag);
    struct Row
    {
        const char* name;
        std::string line;
        std::string expected;
    };
    // B7 is the complement of 'H' (0x48). A line is decoded whole or returned unchanged: the name
    // must follow the level directly, and both parts must be valid hex up to the line's end.
    const std::vector<Row> rows = {
        {"encoded", kHeader + "HCODE:B7 - XCODE:9E9D9C", kHeader + "H - abc"},
        {"empty message", kHeader + "HCODE:" + encodedTag + " - XCODE:", kHeader + tag + " - "},
        {"message with newline", kHeader + "HCODE:" + encodedTag + " - XCODE:" + EncodeLogText("one\ntwo"),
         kHeader + tag + " - one\ntwo"},
        {"five-letter level", "05/06/24 12:34:56,123.456 [7] ERROR HCODE:B7 - XCODE:9E",
         "05/06/24 12:34:56,123.456 [7] ERROR H - a"},
        {"carriage return kept", kHeader + "HCODE:B7 - XCODE:9E\r", kHeader + "H - a\r"},
        {"plain", kHeader + "CServiceWorker - Start", kHeader + "CServiceWorker - Start"},
        {"plain message quoting prefixes", kHeader + "tag - HCODE:B7 - XCODE:9E", kHeader + "tag - HCODE:B7 - XCODE:9E"},
        {"name not hex", kHeader + "HCODE:ZZ - XCODE:9E", kHeader + "HCODE:ZZ - XCODE:9E"},
        {"message odd length", kHeader + "HCODE:B7 - XCODE:9E9", kHeader + "HCODE:B7 - XCODE:9E9"},
        {"message not encoded", kHeader + "HCODE:B7 - hello", kHeader + "HCODE:B7 - hello"},
        {"message hex with trailing text", kHeader + "HCODE:B7 - XCODE:9E tail", kHeader + "HCODE:B7 - XCODE:9E tail"},
        {"no header", "HCODE:B7 - XCODE:9E", "HCODE:B7 - XCODE:9E"},
        {"empty line", "", ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DecodeLogLine(row.line), row.expected);
    }
}

}  // namespace

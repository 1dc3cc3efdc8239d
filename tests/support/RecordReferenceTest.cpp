// The tests' reference of the record rules on hand-checked rows: every other record test trusts it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/RecordReference.h"

namespace testsupport {
namespace {

TEST(RecordReference, FollowsTheRecordRules)
{
    // 14 fields: a quoted middle field with a blank, one with an inner quote, and a last field
    // whose inner quote survives.
    const std::string line = "A-1,\"a b\",c,\"d\"e\",f,5,6,7,8,9,10,11,12,\"z\"x\"";
    struct Row
    {
        const char* name;
        std::string line;
        std::string index;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"all fields", line, "", "T|A%2D1|a%20b|c|de|f|5|6|7|8|9|10|11|12|z%22x"},
        {"positions in Index order", line, "0;3;1", "T|A%2D1|de|a%20b"},
        {"blanks and empty entries in Index", line, " 0 ; ;3; 1 ;", "T|A%2D1|de|a%20b"},
        {"not a number selects 0, past the end is empty", line, "0;x;14;-1", "T|A%2D1|A%2D1||"},
        {"last field loses one quote at each end only", "0,1,2,3,4,5,6,7,8,9,10,11,12,\"\"z\"\"", "13",
         "T|%22z%22"},
        {"13 fields rejected", "1,2,3,4,5,6,7,8,9,10,11,12,13", "", ""},
        {"13 fields and a trailing comma rejected", "1,2,3,4,5,6,7,8,9,10,11,12,13,", "", ""},
        {"empty fields count and upload empty", "a,,b,,,,,,,,,,,n", "", "T|a||b|||||||||||n"},
        {"non-ASCII bytes and separators", "\xE9|,%,2,3,4,5,6,7,8,9,10,11,12,13", "0;1", "T|%E9%7C|%25"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ExpectedRecord("T", row.line, row.index), row.expected);
    }
}

}  // namespace
}  // namespace testsupport

// The channel's own UTC calendar, which its log lines and syslog timestamps are written with on
// every system.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "channel/UtcTime.h"

namespace {

// Weekday and day of year are appended from the struct's own fields, so one string comparison
// covers them too. Both count from 0: 29 February 2000 is yday 31 + 28 = 59, and wday 4 is
// Thursday.
std::string Shown(const struct tm& utc)
{
    char text[40] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(text) + " yday " + std::to_string(utc.tm_yday) + " wday " + std::to_string(utc.tm_wday);
}

}  // namespace

TEST(UtcTimeTest, CalendarOfEveryKindOfDay)
{
    // 1 March is yday 60 in 2000 but 59 in 2100, which tells the 400-year rule from the 100-year
    // one.
    const struct
    {
        const char* name;
        std::int64_t seconds;
        const char* expected;
    } cases[] = {
        {"epoch, a Thursday", 0, "1970-01-01T00:00:00 yday 0 wday 4"},
        {"last second of the first day", 86399, "1970-01-01T23:59:59 yday 0 wday 4"},
        {"the second before the epoch", -1, "1969-12-31T23:59:59 yday 364 wday 3"},
        {"leap day of a year divisible by 400", 951782400, "2000-02-29T00:00:00 yday 59 wday 2"},
        {"the day after it", 951868800, "2000-03-01T00:00:00 yday 60 wday 3"},
        {"end of a leap year", 1230767999, "2008-12-31T23:59:59 yday 365 wday 3"},
        {"2100 is no leap year", 4107542400, "2100-03-01T00:00:00 yday 59 wday 1"},
        {"past 32-bit seconds", 2147483648, "2038-01-19T03:14:08 yday 18 wday 2"},
        {"a plain afternoon", 1714575845, "2024-05-01T15:04:05 yday 121 wday 3"},
        {"last second of year 9999", 253402300799, "9999-12-31T23:59:59 yday 364 wday 5"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Zeroed anew for each row, so a field left unset cannot pass with the previous row's
        // value.
        struct tm utc = {};
        ASSERT_TRUE(UtcCalendar(c.seconds, utc));
        EXPECT_EQ(Shown(utc), c.expected);
    }
}

TEST(UtcTimeTest, YearsOutsideFourDigitsAreRefused)
{
    struct tm utc = {};
    // One second past 253402300799, the last second of 9999, which the table above expects to be
    // accepted.
    EXPECT_FALSE(UtcCalendar(253402300800, utc)) << "year 10000";
    EXPECT_FALSE(UtcCalendar(-62135596801, utc)) << "the second before year 1";
    EXPECT_TRUE(UtcCalendar(-62135596800, utc)) << "year 1 begins";
    // tm_year counts from 1900, so year 1 is held as -1899.
    EXPECT_EQ(utc.tm_year + 1900, 1);
}

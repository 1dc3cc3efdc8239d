/*
 * Turns a count of seconds into calendar fields with integer arithmetic alone, going from days to
 * 400-year eras, then to years that begin in March, and last to January-based fields.
 */
#include "channel/UtcTime.h"

bool UtcCalendar(std::int64_t seconds, struct tm& utc)
{
    // Days from 0000-03-01, so that a leap day ends its year; 146097 days make 400 years.
    constexpr std::int64_t kEpochDays = 719468;  // 0000-03-01 to 1970-01-01
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division truncates toward zero: -1 gives day 0 and rest -1, corrected to day -1 and 86399,
    // or 23:59:59.
    if (rest < 0)
    {
        rest += 86400;
        --days;
    }
    days += kEpochDays;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    // The corrections take out leap days: day 1460 still gives year 3, as 1459 / 365.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Five months from March have 153 days: day 31 gives month 1, April, and `day` 1.
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // `utc` is left untouched on failure.
    if (year < 1 || year > 9999)
        return false;

    static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    utc = {};
    utc.tm_year = static_cast<int>(year - 1900);
    utc.tm_mon = static_cast<int>(month - 1);
    utc.tm_mday = static_cast<int>(day);
    utc.tm_hour = static_cast<int>(rest / 3600);
    utc.tm_min = static_cast<int>(rest % 3600 / 60);
    utc.tm_sec = static_cast<int>(rest % 60);
    utc.tm_yday = kDaysBefore[utc.tm_mon] + utc.tm_mday - 1 + (leap && month > 2 ? 1 : 0);
    // 1970-01-01 was a Thursday.
    const std::int64_t weekday = (days - kEpochDays + 4) % 7;
    utc.tm_wday = static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
    return true;
}

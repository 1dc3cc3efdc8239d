#pragma once
#include <cstdint>
#include <ctime>

// `seconds` since 1970-01-01 UTC as a calendar date and time in UTC, worked out here rather than
// by the C library, whose thread-safe variant differs between systems. False for a time before
// year 1 or after year 9999, which no log line can show in four digits.
bool UtcCalendar(std::int64_t seconds, struct tm& utc);

#pragma once
#include <cstdint>

#include <Poco/DateTime.h>

#include "policy/LogTaskConfig.h"
#include "support/TaskSetup.h"

// The task the cursor and changed-file tests configure their collector with.
inline LogTaskConfig FirewallTask()
{
    testsupport::TaskSetup setup;
    setup.reportType = "fwlog";
    setup.fileName = "fw";
    setup.index = "0;1";
    setup.matchrule = "*.log";
    return testsupport::TaskConfig(setup);
}

// Seconds since 1970 of a UTC calendar time.
inline std::int64_t Utc(int year, int month, int day, int hour, int minute, int second)
{
    // Not epochTime(): its time_t is 32 bits wide on 32-bit Windows and folds years past 2038.
    return Poco::DateTime(year, month, day, hour, minute, second).timestamp().epochMicroseconds()
           / Poco::Timestamp::resolution();
}

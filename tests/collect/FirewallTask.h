#pragma once
#include <cstdint>

#include <Poco/DateTime.h>

#include "policy/LogTaskConfig.h"

// The task the cursor and changed-file tests configure their collector with.
inline LogTaskConfig FirewallTask()
{
    LogTaskConfig task;
    task.Enable = true;
    task.FileName = "fw";
    task.FilePath = "\\data\\fw\\";
    task.LogName = "current.log";
    task.RegistryLocation = "\\fw";
    task.Matchrule = "*.log";
    task.SpliteStringRule = ",";
    task.Index = "0;1";
    task.ReportDataTyPe = "fwlog";
    return task;
}

// Seconds since 1970 of a UTC calendar time.
inline std::int64_t Utc(int year, int month, int day, int hour, int minute, int second)
{
    return Poco::DateTime(year, month, day, hour, minute, second).timestamp().epochTime();
}

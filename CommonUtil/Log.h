#pragma once
#include <string>

#include "CommonUtil/ILogger.h"

// The module-wide logger; null until RunService has set it up. Written once, before any
// other module thread exists, and read without a lock.
extern ILogger* g_pLogger;

enum LogLevel
{
    LOG_LEVEL_INFO = 20000,
    LOG_LEVEL_WARN = 30000,
    LOG_LEVEL_ERROR = 40000,
};

// One line through g_pLogger; skipped while there is no logger.
inline void LogLine(const char* tag, const std::string& message, int level)
{
    if (g_pLogger != nullptr)
        g_pLogger->Log(tag, message.c_str(), level);
}

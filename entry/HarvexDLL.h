#pragma once
#include "CommonUtil/ILogger.h"
#include "platform/Export.h"

// The module's export table.

class HARVEX_EXPORT CHarvexDLL
{
public:
    CHarvexDLL();
    CHarvexDLL& operator=(const CHarvexDLL& other);
};

extern HARVEX_EXPORT int nHarvexDLL;
HARVEX_EXPORT int fnHarvexDLL();

extern "C" {
// Starts the module: log directory, logger, start banner, channel. Always returns 0.
HARVEX_EXPORT int RunService();
// Stops the module for good: every collector ended (its cursor saved), the channel's threads
// joined and the channel released. For the host's orderly stop, so that nothing waits for a
// thread at the end of the process. Later calls do nothing. Always returns 0.
HARVEX_EXPORT int StopService();
// The one logger object, created on first call.
HARVEX_EXPORT ILogger* GetLoggerSingleton();
}

// Module tag and version shown in the start banner.
extern const char* const kHarvexModuleTag;
extern const char* const kHarvexModuleVersion;

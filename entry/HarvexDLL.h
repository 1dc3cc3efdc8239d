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
// The one logger object, created on first call.
HARVEX_EXPORT ILogger* GetLoggerSingleton();
}

// Module tag and version shown in the start banner.
extern const char* const kHarvexModuleTag;
extern const char* const kHarvexModuleVersion;

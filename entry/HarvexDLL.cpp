#include "entry/HarvexDLL.h"

#include <cstdlib>
#include <string>

#include "CommonUtil/Log.h"
#include "CommonUtil/LoggerImpl.h"
#include "CommonUtil/PathHelpers.h"
#include "entry/ServiceWorker.h"
#include "policy/Callback.h"
#include "platform/DynamicLibrary.h"

const char* const kHarvexModuleTag = "Harvex";
const char* const kHarvexModuleVersion = "1.0.0.0";

int nHarvexDLL = 0;

int fnHarvexDLL()
{
    return 42;
}

CHarvexDLL::CHarvexDLL()
{
}

CHarvexDLL& CHarvexDLL::operator=(const CHarvexDLL& other)
{
    (void)other;
    return *this;
}

ILogger* g_pLogger = nullptr;

namespace {

LibraryHandle g_hModule = nullptr;
LoggerImpl* g_pLoggerSingleton = nullptr;

enum ModuleEvent { MODULE_PROCESS_DETACH = 0, MODULE_PROCESS_ATTACH = 1 };

bool DllMain(LibraryHandle instance, int reason, void* reserved)
{
    (void)reserved;
    if (reason == MODULE_PROCESS_ATTACH)
        g_hModule = instance;
    return true;
}

// The loader tells a shared object nothing else when it is attached: a static object does.
struct CModuleAttach
{
    CModuleAttach() { DllMain(OwnModuleHandle(&g_hModule), MODULE_PROCESS_ATTACH, nullptr); }
} g_moduleAttach;

// Longest wait for the collectors when the process ends or the module is unloaded.
constexpr long kExitStopTimeoutMs = 5000;

void StopCollectorsAtExit()
{
    StopCollectorsForExit(kExitStopTimeoutMs);
}

}  // namespace

extern "C" ILogger* GetLoggerSingleton()
{
    if (g_pLoggerSingleton == nullptr)
        g_pLoggerSingleton = new LoggerImpl();
    return g_pLoggerSingleton;
}

extern "C" int RunService()
{
    const std::string logDirectory = GetHostDirectory() + "\\log";
    EnsureDirectory(logDirectory.c_str());
    const std::string logFile = logDirectory + "\\Harvex.log";

    using GetLoggerFunction = ILogger* (*)();
    auto getLogger = reinterpret_cast<GetLoggerFunction>(FindLibraryExport(g_hModule, "GetLoggerSingleton"));
    if (getLogger != nullptr)
    {
        ILogger* logger = getLogger();
        // Collector threads of an earlier call may read it: write only a change.
        if (logger != g_pLogger)
            g_pLogger = logger;
        if (g_pLogger != nullptr)
            g_pLogger->Init(logFile.c_str(), 0, 5242880, 10);
    }
    if (g_pLogger != nullptr)
    {
        const std::string banner = std::string("-------------Start-------------V") + kHarvexModuleVersion + "-------------";
        g_pLogger->Log(kHarvexModuleTag, banner.c_str(), LOG_LEVEL_INFO);
    }

    // Registered from here, after the channel library was loaded, so that at the end of the
    // process (and at the unload of the module) the collectors stop before the channel goes.
    struct CStopCollectorsAtExit
    {
        ~CStopCollectorsAtExit() { StopCollectorsAtExit(); }
    };
    static CStopCollectorsAtExit s_stopCollectorsAtExit;

    CServiceWorker::GetInstance()->Start();
    return 0;
}

#include "entry/HarvexDLL.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "CommonUtil/Log.h"
#include "CommonUtil/LoggerImpl.h"
#include "CommonUtil/PathHelpers.h"
#include "entry/MetricsPublisher.h"
#include "entry/ServiceWorker.h"
#include "entry/TavrixAdapter.h"
#include "policy/Callback.h"
#include "platform/DynamicLibrary.h"
#include "platform/ModuleEntry.h"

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

LoggerImpl* g_pLoggerSingleton = nullptr;

// Longest wait for the collectors when the service is stopped or the process ends.
constexpr long kStopTimeoutMs = 5000;

std::mutex& StopMutex()
{
    static std::mutex s_mutex;
    return s_mutex;
}
bool g_bServiceStopped = false;

// What StopService does, once: the collectors first (they write into the channel), then the
// channel's threads, then the channel itself.
void StopModule()
{
    std::lock_guard<std::mutex> lock(StopMutex());
    if (g_bServiceStopped)
        return;
    g_bServiceStopped = true;
    const bool collectorsEnded = StopCollectorsForExit(kStopTimeoutMs);
    CMetricsPublisher::Instance().Stop();
    if (!collectorsEnded)
    {
        // A collector still in a read may yet call into the channel: it stays.
        LogLine(kHarvexModuleTag, "service stopped: a collector did not end, the channel stays loaded.",
                LOG_LEVEL_WARN);
        return;
    }
    CTavrixAdapter& service = CTavrixAdapter::ServiceAdapter();
    CTavrixAdapter& collectors = CTavrixAdapter::CollectorsAdapter();
    const bool loaded = service.IsLoaded() || collectors.IsLoaded();
    const bool channelStopped = !loaded || service.Stop();
    // A library whose unload may not wait would join the channel's threads in its own detach,
    // under the loader's lock: release it only once they are known to be gone.
    if (channelStopped || LibraryExitMayWaitForThreads())
    {
        collectors.Unload();
        service.Unload();
        LogLine(kHarvexModuleTag, "service stopped: collectors ended, channel released.", LOG_LEVEL_INFO);
    }
    else
    {
        LogLine(kHarvexModuleTag, "service stopped: collectors ended, the channel cannot be stopped and stays loaded.",
                LOG_LEVEL_WARN);
    }
}

// The stop at the end of the process, or at the unload of the module, when StopService was not
// called. Where exit handlers run under the loader's lock nothing is done: the other threads are
// gone already (process end) or would need that lock to end (unload), and one of them may have
// died holding a lock this would take. Cursors are then as a crash leaves them, saved at each
// file's end and every 1000 lines.
void StopModuleAtExit()
{
    if (LibraryExitMayWaitForThreads())
    {
        StopCollectorsForExit(kStopTimeoutMs);
        CMetricsPublisher::Instance().Stop();
    }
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
    auto getLogger = reinterpret_cast<GetLoggerFunction>(FindLibraryExport(ModuleInstanceHandle(), "GetLoggerSingleton"));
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
        ~CStopCollectorsAtExit() { StopModuleAtExit(); }
    };
    static CStopCollectorsAtExit s_stopCollectorsAtExit;

    CServiceWorker::GetInstance()->Start();
    CMetricsPublisher::Instance().Start(GetHostDirectory());
    return 0;
}

extern "C" int StopService()
{
    StopModule();
    return 0;
}

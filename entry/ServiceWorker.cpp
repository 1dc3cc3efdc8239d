/*
 * Holds the one worker that ties the policy callback to the channel: Start loads the library
 * through the service adapter, then registers the callback, which also sets the channel running.
 */
#include "entry/ServiceWorker.h"

#include "CommonUtil/Log.h"
#include "entry/HarvexDLL.h"
#include "entry/ChannelStateReporter.h"
#include "entry/TavrixAdapter.h"
#include "policy/Callback.h"

CServiceWorker* CServiceWorker::GetInstance()
{
    static CServiceWorker* instance = nullptr;
    if (instance == nullptr)
        instance = new CServiceWorker();
    return instance;
}

// The reporter, like the callback, lives until the process ends.
CServiceWorker::CServiceWorker() : m_pCallback(new CCallback(*new CChannelStateReporter))
{
}

void CServiceWorker::Start()
{
    const std::string tag = kHarvexModuleTag;
    CTavrixAdapter& adapter = CTavrixAdapter::ServiceAdapter();
    // True at once when the adapter's constructor has already loaded the library; otherwise this
    // is a second try.
    if (adapter.Load())
    {
        LogLine("CServiceWorker", "Tavrixapdater init success.", LOG_LEVEL_INFO);
        // A failed registration is only logged, and AddCallback has called the channel's run by
        // then.
        if (!adapter.AddCallback(tag, m_pCallback))
            LogLine("CServiceWorker", "Addcallback failure.", LOG_LEVEL_INFO);
    }
    else
    {
        LogLine("CServiceWorker", "Tavrixapdater init failed.", LOG_LEVEL_ERROR);
    }
}

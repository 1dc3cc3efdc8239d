#include "entry/MetricsPublisher.h"

#include <Poco/Exception.h>

#include "CommonUtil/Log.h"
#include "collect/TaskMetrics.h"

namespace {
const char* const kTag = "CMetricsPublisher";
}

CMetricsPublisher& CMetricsPublisher::Instance()
{
    // Never destroyed: the stop at the end of the process may still use it.
    static CMetricsPublisher* publisher = new CMetricsPublisher;
    return *publisher;
}

CMetricsPublisher::CMetricsPublisher() : m_hStopEvent(Poco::Event::EVENT_MANUALRESET), m_thread("harvex-metrics")
{
}

bool CMetricsPublisher::Start(const std::string& hostDirectory, long intervalMs)
{
    std::lock_guard<std::mutex> lock(m_mtxState);
    if (m_bRunning)
        return true;
    m_strHostDirectory = hostDirectory;
    m_nIntervalMs = intervalMs;
    m_hStopEvent.reset();
    try
    {
        m_thread.start(*this);
    }
    catch (const Poco::Exception& error)
    {
        LogLine(kTag, "metrics thread not started, no metrics file is written: " + error.displayText(),
                LOG_LEVEL_ERROR);
        return false;
    }
    m_bRunning = true;
    return true;
}

void CMetricsPublisher::Stop()
{
    std::lock_guard<std::mutex> lock(m_mtxState);
    if (!m_bRunning)
        return;
    m_hStopEvent.set();
    m_thread.join();
    m_bRunning = false;
    // The collectors have ended: this holds their last figures.
    WriteOnce();
}

void CMetricsPublisher::run()
{
    while (!m_hStopEvent.tryWait(m_nIntervalMs))
        WriteOnce();
}

void CMetricsPublisher::WriteOnce()
{
    std::string failure;
    const bool written = WriteModuleMetrics(m_strHostDirectory, failure);
    if (!written && !m_bFailing)
        LogLine(kTag, "cannot write the metrics file, tried again every interval: " + failure, LOG_LEVEL_WARN);
    else if (written && m_bFailing)
        LogLine(kTag, "metrics file written again", LOG_LEVEL_INFO);
    m_bFailing = !written;
}

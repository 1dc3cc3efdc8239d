/*
 * Runs one background thread that writes the metrics file at a fixed interval until told to stop.
 * One mutex keeps Start and Stop apart, the other guards only the stop flag the thread waits on.
 * The last write is made by the stopping caller after the join, so two writes never overlap.
 */
#include "entry/MetricsPublisher.h"

#include <chrono>
#include <exception>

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

bool CMetricsPublisher::Start(const std::string& hostDirectory, long intervalMs)
{
    std::lock_guard<std::mutex> lock(m_mtxState);
    if (m_thread.joinable())
        return true;
    m_strHostDirectory = hostDirectory;
    m_nIntervalMs = intervalMs;
    {
        std::lock_guard<std::mutex> wait(m_mtxWait);
        // Cleared before the thread exists; a flag left set by an earlier Stop would end the new
        // thread at its first wait.
        m_bStopping = false;
    }
    try
    {
        m_thread = std::thread([this] { Run(); });
    }
    catch (const std::exception& error)
    {
        LogLine(kTag, std::string("metrics thread not started, no metrics file is written: ") + error.what(),
                LOG_LEVEL_ERROR);
        return false;
    }
    return true;
}

void CMetricsPublisher::Stop()
{
    std::lock_guard<std::mutex> lock(m_mtxState);
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> wait(m_mtxWait);
        m_bStopping = true;
    }
    m_cvWait.notify_all();
    // Joining with m_mtxState held cannot deadlock, as Run takes only m_mtxWait.
    m_thread.join();
    // The collectors have ended: this holds their last figures.
    WriteOnce();
}

void CMetricsPublisher::Run()
{
    std::unique_lock<std::mutex> lock(m_mtxWait);
    // The flag is tested before waiting too, so a stop set during a write is not missed. The first
    // write comes one full interval after the start.
    while (!m_cvWait.wait_for(lock, std::chrono::milliseconds(m_nIntervalMs), [this] { return m_bStopping; }))
    {
        // Released for the write, so that Stop can set the flag without waiting for the file.
        lock.unlock();
        WriteOnce();
        lock.lock();
    }
}

void CMetricsPublisher::WriteOnce()
{
    std::string failure;
    const bool written = WriteModuleMetrics(m_strHostDirectory, failure);
    if (!written && !m_bFailing)
        LogLine(kTag, "cannot write the metrics file, tried again every interval: " + failure, LOG_LEVEL_WARN);
    else if (written && m_bFailing)
        LogLine(kTag, "metrics file written again", LOG_LEVEL_INFO);
    // Needs no lock: it is touched by the thread, or by Stop once the thread is joined.
    m_bFailing = !written;
}

#pragma once
#include <mutex>
#include <string>

#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

// The module's one metrics thread: every interval it writes the tasks' figures to
// <host>/metrics/harvex.prom (WriteModuleMetrics), and once more when it is stopped.
class CMetricsPublisher : private Poco::Runnable
{
public:
    static constexpr long kIntervalMs = 10000;

    static CMetricsPublisher& Instance();

    // Starts the thread for the host directory; a second call while it runs does nothing.
    // False when the thread cannot be started (logged).
    bool Start(const std::string& hostDirectory, long intervalMs = kIntervalMs);
    // Ends the thread and writes the file a last time; nothing when it does not run.
    void Stop();

private:
    CMetricsPublisher();
    void run() override;
    void WriteOnce();

    std::mutex m_mtxState;
    bool m_bRunning = false;
    std::string m_strHostDirectory;
    long m_nIntervalMs = kIntervalMs;
    bool m_bFailing = false;  // a failed write is logged once per spell
    Poco::Event m_hStopEvent;
    Poco::Thread m_thread;
};

#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// The module's one metrics thread: every interval it writes the tasks' figures to
// <host>/metrics/harvex.prom (WriteModuleMetrics), and once more when it is stopped.
class CMetricsPublisher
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
    CMetricsPublisher() = default;
    void Run();
    void WriteOnce();

    std::mutex m_mtxState;  // Start and Stop
    std::string m_strHostDirectory;
    long m_nIntervalMs = kIntervalMs;
    bool m_bFailing = false;  // a failed write is logged once per spell
    // A thread of the thread library itself: one it did not start would get what the library
    // keeps per thread (on Windows a handle and an event) at its first call into it, at any
    // moment of the process's life.
    std::mutex m_mtxWait;
    std::condition_variable m_cvWait;
    bool m_bStopping = false;
    std::thread m_thread;
};

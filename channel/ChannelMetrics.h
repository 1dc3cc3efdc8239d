#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct CSpoolState;

// The channel's figures and the thread that writes them, every interval and at stop, to
// <home>/../metrics/tavrix.prom (the host directory's metrics folder) in the Prometheus text
// format, replacing the file whole. The counts are relaxed atomics bumped by the threads that
// write and forward; the spool and the forwarding lag are measured by the metrics thread itself
// from records.log and its forwarded offset, so the forwarder only reports its connection.
class CChannelMetrics
{
public:
    static constexpr long kIntervalMs = 10000;
    // Beyond this many bytes not yet forwarded, the records among them are estimated from the
    // records counted in the first part, rather than all read every interval.
    static constexpr std::uint64_t kLagScanBytes = 16u << 20;

    // Told one line when the file cannot be written, and when it can again.
    using Reporter = std::function<void(const std::string&)>;

    // `metricsPath` is the file written; `recordsPath` the spool measured, across its rotated
    // files; `spoolState`, when given, the spool's own counters (rotations, files removed and
    // dropped).
    CChannelMetrics(std::string metricsPath, std::string recordsPath, Reporter reporter = Reporter(),
                    const CSpoolState* spoolState = nullptr);
    // Stops the thread (see Stop).
    ~CChannelMetrics();
    CChannelMetrics(const CChannelMetrics&) = delete;
    CChannelMetrics& operator=(const CChannelMetrics&) = delete;

    // A call of "write": `length` bytes of record, taken or refused.
    void NoteWrite(bool written, std::size_t length)
    {
        if (written)
        {
            m_nRecordsWritten.fetch_add(1, std::memory_order_relaxed);
            m_nBytesWritten.fetch_add(length + 1, std::memory_order_relaxed);
        }
        else
        {
            m_nWriteRefusals.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Records given up unforwarded to keep the spool within its bound.
    void NoteDropped(std::uint64_t records) { m_nRecordsDropped.fetch_add(records, std::memory_order_relaxed); }
    // Forwarding is set up (tavrix.json names a collector).
    void NoteForwarding(bool configured) { m_bForwarding.store(configured, std::memory_order_relaxed); }
    // A connection to the collector was made. `afterLoss`: not one made again right after a
    // close that confirmed delivery; every such connection after the first is a reconnect.
    void NoteConnected(bool afterLoss);
    // The connection to the collector ended.
    void NoteDisconnected() { m_bConnected.store(false, std::memory_order_relaxed); }

    // Starts the thread unless it runs or was stopped; `intervalMs` between two writes. False
    // when it cannot be created.
    bool Start(long intervalMs = kIntervalMs);
    // Ends the thread and writes the file a last time. Nothing when it does not run.
    void Stop();

    // The text of the file as it would be written now (the spool measured again).
    std::string Text();
    // Writes the file now; false with the reason in `failure` (the old file stays).
    bool WriteNow(std::string& failure);

private:
    struct Spool
    {
        bool present = false;
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;        // complete records in records.log
        std::uint64_t forwarded = 0;    // its forwarded offset
        std::uint64_t lagBytes = 0;
        std::uint64_t lagRecords = 0;
    };
    Spool MeasureSpool() const;
    void Run();

    const std::string m_strMetricsPath;
    const std::string m_strRecordsPath;
    const Reporter m_fnReporter;
    const CSpoolState* const m_pSpoolState;
    bool m_bWriteFailing = false;  // the writing thread's: a failure is told once per spell

    std::atomic<std::uint64_t> m_nRecordsWritten{0};
    std::atomic<std::uint64_t> m_nBytesWritten{0};
    std::atomic<std::uint64_t> m_nWriteRefusals{0};
    std::atomic<std::uint64_t> m_nRecordsDropped{0};
    std::atomic<std::uint64_t> m_nConnections{0};
    std::atomic<bool> m_bForwarding{false};
    std::atomic<bool> m_bConnected{false};

    std::mutex m_mtxThread;  // Start and Stop
    std::mutex m_mtxWait;
    std::condition_variable m_cvWait;
    bool m_bStopping = false;
    bool m_bEnded = false;  // stopped: nothing starts again
    long m_nIntervalMs = kIntervalMs;
    std::thread m_thrWriter;
    std::mutex m_mtxWrite;   // one write of the file at a time
};

// <home>/../metrics/tavrix.prom: beside the module's harvex.prom in the host directory.
std::string ChannelMetricsPath(const std::string& home);

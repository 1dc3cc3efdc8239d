#include "channel/ChannelMetrics.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "CommonUtil/PrometheusText.h"
#include "channel/ForwardedOffset.h"
#include "platform/ChannelFile.h"

namespace {
constexpr int kReplaceAttempts = 10;
}

std::string ChannelMetricsPath(const std::string& home)
{
    std::string parent = home;
    while (!parent.empty() && (parent.back() == '/' || parent.back() == '\\'))
        parent.pop_back();
    const std::size_t cut = parent.find_last_of("/\\");
    parent = cut == std::string::npos ? std::string(".") : parent.substr(0, cut);
    return parent + "/metrics/tavrix.prom";
}

CChannelMetrics::CChannelMetrics(std::string metricsPath, std::string recordsPath, Reporter reporter)
    : m_strMetricsPath(std::move(metricsPath)), m_strRecordsPath(std::move(recordsPath)),
      m_fnReporter(std::move(reporter))
{
}

CChannelMetrics::~CChannelMetrics()
{
    Stop();
}

void CChannelMetrics::NoteConnected(bool afterLoss)
{
    if (afterLoss)
        m_nConnections.fetch_add(1, std::memory_order_relaxed);
    m_bConnected.store(true, std::memory_order_relaxed);
}

bool CChannelMetrics::Start(long intervalMs)
{
    std::lock_guard<std::mutex> lock(m_mtxThread);
    if (m_thrWriter.joinable())
        return true;
    {
        std::lock_guard<std::mutex> wait(m_mtxWait);
        m_bStopping = false;
        m_nIntervalMs = intervalMs;
    }
    try
    {
        m_thrWriter = std::thread([this] { Run(); });
    }
    catch (const std::exception&)
    {
        return false;
    }
    return true;
}

void CChannelMetrics::Stop()
{
    std::lock_guard<std::mutex> lock(m_mtxThread);
    if (!m_thrWriter.joinable())
        return;
    {
        std::lock_guard<std::mutex> wait(m_mtxWait);
        m_bStopping = true;
    }
    m_cvWait.notify_all();
    m_thrWriter.join();
    std::string failure;
    WriteNow(failure);
}

void CChannelMetrics::Run()
{
    std::unique_lock<std::mutex> lock(m_mtxWait);
    while (!m_cvWait.wait_for(lock, std::chrono::milliseconds(m_nIntervalMs), [this] { return m_bStopping; }))
    {
        lock.unlock();
        std::string failure;
        // A failed write is tried again at the next interval; the old file stays meanwhile.
        const bool written = WriteNow(failure);
        if (m_fnReporter && written == m_bWriteFailing)
            m_fnReporter(written ? m_strMetricsPath + " written again"
                                 : "cannot write " + m_strMetricsPath + " (" + failure + "), tried again every " +
                                       std::to_string(m_nIntervalMs / 1000) + " s");
        m_bWriteFailing = !written;
        lock.lock();
    }
}

CChannelMetrics::Spool CChannelMetrics::MeasureSpool() const
{
    Spool spool;
    CChannelFile file;
    if (file.Open(m_strRecordsPath, CChannelFile::Access::Read) != CChannelFile::OpenResult::Opened)
        return spool;
    std::uint64_t size = 0;
    if (!file.Size(size))
        return spool;
    spool.present = true;
    std::string failure;
    if (LoadForwardedOffset(ForwardedOffsetPath(m_strRecordsPath), spool.forwarded, failure) !=
        ForwardedOffsetStatus::Read)
        spool.forwarded = 0;
    if (spool.forwarded > size)
        spool.forwarded = size;

    // The records after the forwarded offset, to the first NUL (a mapped file is sized ahead of
    // its records) or the end; the part past kLagScanBytes is estimated from the part counted.
    std::vector<char> buffer(1u << 20);
    std::uint64_t at = spool.forwarded;
    std::uint64_t lastLineEnd = spool.forwarded;
    std::uint64_t records = 0;
    bool ended = false;
    while (at < size && at - spool.forwarded < kLagScanBytes && !ended)
    {
        const std::ptrdiff_t got = file.ReadAt(at, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        const char* data = buffer.data();
        const char* end = data + got;
        const char* nul = static_cast<const char*>(std::memchr(data, '\0', static_cast<std::size_t>(got)));
        if (nul != nullptr)
        {
            end = nul;
            ended = true;
        }
        for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p)
        {
            ++records;
            lastLineEnd = at + static_cast<std::uint64_t>(p - data) + 1;
        }
        at += static_cast<std::uint64_t>(got);
    }
    if (!ended && at < size && lastLineEnd > spool.forwarded)
    {
        // Not all read: the rest is taken to hold records of the same mean length.
        const double mean = static_cast<double>(lastLineEnd - spool.forwarded) / static_cast<double>(records);
        records += static_cast<std::uint64_t>(static_cast<double>(size - lastLineEnd) / mean);
        lastLineEnd = size;
    }
    spool.bytes = lastLineEnd;
    spool.lagBytes = lastLineEnd - spool.forwarded;
    spool.lagRecords = records;
    return spool;
}

std::string CChannelMetrics::Text()
{
    const Spool spool = MeasureSpool();
    const CPrometheusText::Labels none;
    CPrometheusText text;
    text.Family("tavrix_records_written_total", "counter", "Records \"write\" took.");
    text.Sample("tavrix_records_written_total", none, m_nRecordsWritten.load(std::memory_order_relaxed));
    text.Family("tavrix_bytes_written_total", "counter", "Bytes of the records \"write\" took, line ends included.");
    text.Sample("tavrix_bytes_written_total", none, m_nBytesWritten.load(std::memory_order_relaxed));
    text.Family("tavrix_write_refusals_total", "counter", "Records \"write\" refused.");
    text.Sample("tavrix_write_refusals_total", none, m_nWriteRefusals.load(std::memory_order_relaxed));
    text.Family("tavrix_records_dropped_total", "counter", "Records given up unforwarded to bound the spool.");
    text.Sample("tavrix_records_dropped_total", none, m_nRecordsDropped.load(std::memory_order_relaxed));
    text.Family("tavrix_spool_bytes", "gauge", "Bytes of records in the spool.");
    text.Sample("tavrix_spool_bytes", none, spool.bytes);
    text.Family("tavrix_spool_files", "gauge", "Files of the spool.");
    text.Sample("tavrix_spool_files", none, std::uint64_t{spool.present ? 1u : 0u});
    const bool forwarding = m_bForwarding.load(std::memory_order_relaxed);
    text.Family("tavrix_forward_configured", "gauge", "1 when records are forwarded to a collector.");
    text.Sample("tavrix_forward_configured", none, std::uint64_t{forwarding ? 1u : 0u});
    text.Family("tavrix_forward_connected", "gauge", "1 while connected to the collector.");
    text.Sample("tavrix_forward_connected", none, std::uint64_t{m_bConnected.load(std::memory_order_relaxed) ? 1u : 0u});
    const std::uint64_t connections = m_nConnections.load(std::memory_order_relaxed);
    text.Family("tavrix_forward_reconnects_total", "counter", "Connections made after the first.");
    text.Sample("tavrix_forward_reconnects_total", none, connections > 0 ? connections - 1 : 0);
    text.Family("tavrix_forward_lag_bytes", "gauge", "Bytes of the spool not yet taken by the collector.");
    text.Sample("tavrix_forward_lag_bytes", none, forwarding ? spool.lagBytes : std::uint64_t{0});
    text.Family("tavrix_forward_lag_records", "gauge", "Records of the spool not yet taken by the collector.");
    text.Sample("tavrix_forward_lag_records", none, forwarding ? spool.lagRecords : std::uint64_t{0});
    text.Family("tavrix_metrics_time_seconds", "gauge", "When this file was written, seconds since 1970.");
    text.Sample("tavrix_metrics_time_seconds", none,
                static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()));
    return text.Text();
}

bool CChannelMetrics::WriteNow(std::string& failure)
{
    std::lock_guard<std::mutex> lock(m_mtxWrite);
    const std::size_t cut = m_strMetricsPath.find_last_of("/\\");
    if (cut != std::string::npos && !MakeChannelDirectory(m_strMetricsPath.substr(0, cut), failure))
        return false;
    const std::string text = Text();
    const std::string partial = m_strMetricsPath + ".tmp";
    CChannelFile file;
    if (file.Open(partial, CChannelFile::Access::Replace) != CChannelFile::OpenResult::Opened ||
        file.WriteAt(0, text.data(), text.size()) != static_cast<std::ptrdiff_t>(text.size()) || !file.Close())
    {
        failure = partial + ": " + LastFileErrorText();
        return false;
    }
    // Where a file open by a reader cannot be replaced (Windows), a reader of the moment keeps
    // it only briefly: try again a few times before the write counts as failed.
    for (int attempt = 1; !ReplaceChannelFile(partial, m_strMetricsPath); ++attempt)
    {
        if (attempt == kReplaceAttempts)
        {
            failure = m_strMetricsPath + ": " + LastFileErrorText();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

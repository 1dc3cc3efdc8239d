/*
 * Measures the record spool and writes it, with the channel's counters, as a Prometheus text file.
 * A writer thread wakes at each interval and calls WriteNow, which has Text build the content;
 * Text calls MeasureSpool, which reads the spool files from disk. The counters are atomics that
 * other threads may raise meanwhile. Three mutexes divide the rest: one for starting and stopping
 * the thread, one for its wait, one for the write itself. Stop is final: it joins the thread,
 * writes once more and bars a later Start.
 */
#include "channel/ChannelMetrics.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "CommonUtil/PrometheusText.h"
#include "channel/ForwardedOffset.h"
#include "channel/SpoolFiles.h"
#include "platform/ChannelFile.h"

namespace {
// With a 10 ms pause after each failed try but the last, a write gives up after about 90 ms of
// waiting.
constexpr int kReplaceAttempts = 10;
}

// The file goes beside the home, not into it: "/opt/host/tavrix/" gives
// "/opt/host/metrics/tavrix.prom". Trailing separators go first, since otherwise the cut would
// fall behind "tavrix" and leave the home itself. A bare "tavrix" has no parent to cut to and
// gives "./metrics/tavrix.prom".
std::string ChannelMetricsPath(const std::string& home)
{
    std::string parent = home;
    while (!parent.empty() && (parent.back() == '/' || parent.back() == '\\'))
        parent.pop_back();
    const std::size_t cut = parent.find_last_of("/\\");
    parent = cut == std::string::npos ? std::string(".") : parent.substr(0, cut);
    return parent + "/metrics/tavrix.prom";
}

CChannelMetrics::CChannelMetrics(std::string metricsPath, std::string recordsPath, Reporter reporter,
                                 const CSpoolState* spoolState)
    : m_strMetricsPath(std::move(metricsPath)), m_strRecordsPath(std::move(recordsPath)),
      m_fnReporter(std::move(reporter)), m_pSpoolState(spoolState)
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
    // True here means there is nothing to do: the thread runs already, or Stop came first and no
    // thread is started any more.
    if (m_thrWriter.joinable() || m_bEnded)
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
        // std::thread throws when the system can give no thread; the caller gets false and may
        // call Start again.
        return false;
    }
    return true;
}

void CChannelMetrics::Stop()
{
    std::lock_guard<std::mutex> lock(m_mtxThread);
    m_bEnded = true;
    if (!m_thrWriter.joinable())
        return;
    {
        // Setting the flag under the mutex of the wait keeps it from falling between the writer's
        // check of the flag and its going to sleep, where the notification would be lost and the
        // join would last a whole interval.
        std::lock_guard<std::mutex> wait(m_mtxWait);
        m_bStopping = true;
    }
    m_cvWait.notify_all();
    // m_mtxThread is held during the join. Run does not take it, but the reporter is called from
    // Run and so must not call Start or Stop.
    m_thrWriter.join();
    std::string failure;
    // One last write after the join, so that the file holds the counts up to the stop. A failure
    // here is not reported.
    WriteNow(failure);
}

void CChannelMetrics::Run()
{
    std::unique_lock<std::mutex> lock(m_mtxWait);
    // The wait gives false when the interval has passed and true when stopping, so the first write
    // comes one interval after the start and a stop leaves the loop at once.
    while (!m_cvWait.wait_for(lock, std::chrono::milliseconds(m_nIntervalMs), [this] { return m_bStopping; }))
    {
        // Writing and reporting run unlocked, so that Stop can set its flag without waiting for
        // the disk.
        lock.unlock();
        std::string failure;
        // A failed write is tried again at the next interval; the old file stays meanwhile.
        const bool written = WriteNow(failure);
        // Equal values mean a change: a success while failing, or a failure while not failing. Ten
        // failures in a row are thus reported once, and the next success once.
        if (m_fnReporter && written == m_bWriteFailing)
            m_fnReporter(written ? m_strMetricsPath + " written again"
                                 : "cannot write " + m_strMetricsPath + " (" + failure + "), tried again every " +
                                       std::to_string(m_nIntervalMs / 1000) + " s");
        m_bWriteFailing = !written;
        lock.lock();
    }
}

namespace {

// The records of one file from `from` on: up to its first NUL (a mapped file is sized ahead of
// its records) or its end, reading at most `budget` bytes. `end` is where the last whole record
// read ends; `whole` is false when the budget ran out first.
struct FileScan
{
    std::uint64_t end = 0;
    std::uint64_t records = 0;
    bool whole = true;
};

// The budget is checked before a read, not within it, so the last read can pass it by part of a
// buffer. Records are counted by their line ends, so one that spans two reads is counted once, in
// the read that holds its end.
FileScan ScanRecords(CChannelFile& file, std::uint64_t size, std::uint64_t from, std::uint64_t budget,
                     std::vector<char>& buffer)
{
    FileScan scan;
    scan.end = from;
    std::uint64_t at = from;
    while (at < size)
    {
        if (at - from >= budget)
        {
            scan.whole = false;
            break;
        }
        const std::ptrdiff_t got = file.ReadAt(at, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        const char* data = buffer.data();
        const char* end = data + got;
        const char* nul = static_cast<const char*>(std::memchr(data, '\0', static_cast<std::size_t>(got)));
        if (nul != nullptr)
            end = nul;
        // For "a\nbc" followed by a NUL, read from 0, this counts one record and sets the end to
        // 2; the unfinished "bc" stays outside.
        for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p)
        {
            ++scan.records;
            scan.end = at + static_cast<std::uint64_t>(p - data) + 1;
        }
        if (nul != nullptr)
            break;
        at += static_cast<std::uint64_t>(got);
    }
    return scan;
}

}  // namespace

// Walks the files from oldest to active and splits each at the forwarded place: bytes before it
// are forwarded, whole records after it are lag. It relies on ListSpool giving the rotated numbers
// in ascending order, as the front one is taken for the oldest.
CChannelMetrics::Spool CChannelMetrics::MeasureSpool() const
{
    Spool spool;
    const SpoolListing listing = ListSpool(m_strRecordsPath);
    std::vector<std::uint64_t> numbers = listing.rotated;
    numbers.push_back(listing.active);
    // Where forwarding stands: a saved place, or else the oldest file's start.
    std::uint64_t forwardedNumber = numbers.front();
    std::uint64_t forwardedOffset = 0;
    std::uint64_t number = 0;
    std::uint64_t offset = 0;
    bool legacy = false;
    std::string failure;
    if (LoadForwardedPlace(ForwardedOffsetPath(m_strRecordsPath), number, offset, legacy, failure) ==
        ForwardedOffsetStatus::Read)
    {
        // A legacy place carries no file number of its own to go by, so its offset is applied to
        // the active file.
        forwardedNumber = legacy ? listing.active : number;
        forwardedOffset = offset;
    }

    // The records not yet forwarded, counted up to kLagScanBytes; past that they are taken to be
    // of the mean length of those counted.
    std::vector<char> buffer(1u << 20);
    // One budget serves all files together, so the oldest unforwarded records are the ones counted
    // exactly.
    std::uint64_t budget = kLagScanBytes;
    std::uint64_t countedBytes = 0;
    std::uint64_t countedRecords = 0;
    std::uint64_t uncountedBytes = 0;
    for (const std::uint64_t fileNumber : numbers)
    {
        const std::string path =
            fileNumber == listing.active ? m_strRecordsPath : RotatedSpoolPath(m_strRecordsPath, fileNumber);
        CChannelFile file;
        std::uint64_t size = 0;
        // A file that cannot be opened or sized is left out of all the sums.
        if (file.Open(path, CChannelFile::Access::Read) != CChannelFile::OpenResult::Opened || !file.Size(size))
            continue;
        spool.present = true;
        ++spool.files;
        std::uint64_t from = 0;
        if (fileNumber < forwardedNumber)
            from = size;
        else if (fileNumber == forwardedNumber)
            from = std::min(forwardedOffset, size);
        const FileScan scan = ScanRecords(file, size, from, budget, buffer);
        // A scan may have passed the budget, so the subtraction stops at zero.
        budget -= std::min(budget, scan.end - from);
        countedBytes += scan.end - from;
        countedRecords += scan.records;
        std::uint64_t complete = scan.end;
        if (!scan.whole)
        {
            uncountedBytes += size - scan.end;
            complete = size;
        }
        else if (fileNumber != listing.active || from == size)
        {
            // A rotated file holds whole records only; a file read to its end holds what it has.
            complete = std::max(complete, from);
        }
        spool.bytes += (fileNumber < forwardedNumber ? size : complete);
        spool.forwarded += fileNumber < forwardedNumber ? size : from;
        spool.lagBytes += complete - from;
    }
    spool.lagRecords = countedRecords;
    if (uncountedBytes > 0 && countedRecords > 0)
    {
        const double mean = static_cast<double>(countedBytes) / static_cast<double>(countedRecords);
        // With 1,000 records counted in 200,000 bytes the mean is 200, so 1,000,000 uncounted
        // bytes add 5,000 records. Without a counted record there is no mean, and the bytes show
        // up in lagBytes alone.
        spool.lagRecords += static_cast<std::uint64_t>(static_cast<double>(uncountedBytes) / mean);
    }
    return spool;
}

// Each counter is loaded by itself with relaxed order, so the values of one text may stem from
// slightly different moments.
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
    const std::uint64_t spoolDropped =
        m_pSpoolState != nullptr ? m_pSpoolState->droppedRecords.load(std::memory_order_relaxed) : 0;
    // Drops are counted in two places, here and in the spool state, and the sample is their sum.
    text.Sample("tavrix_records_dropped_total", none, m_nRecordsDropped.load(std::memory_order_relaxed) + spoolDropped);
    text.Family("tavrix_spool_bytes", "gauge", "Bytes of records in the spool.");
    text.Sample("tavrix_spool_bytes", none, spool.bytes);
    text.Family("tavrix_spool_files", "gauge", "Files of the spool.");
    text.Sample("tavrix_spool_files", none, spool.files);
    if (m_pSpoolState != nullptr)
    {
        text.Family("tavrix_spool_rotations_total", "counter", "Rotations of records.log.");
        text.Sample("tavrix_spool_rotations_total", none, m_pSpoolState->rotations.load(std::memory_order_relaxed));
        text.Family("tavrix_spool_files_removed_total", "counter", "Spool files removed, forwarded, to keep the bound.");
        text.Sample("tavrix_spool_files_removed_total", none,
                    m_pSpoolState->removedFiles.load(std::memory_order_relaxed));
        text.Family("tavrix_spool_files_dropped_total", "counter",
                    "Spool files dropped unforwarded to keep the bound (\"drop_oldest\").");
        text.Sample("tavrix_spool_files_dropped_total", none,
                    m_pSpoolState->droppedFiles.load(std::memory_order_relaxed));
    }
    // Loaded once, so that the configured gauge and both lag gauges agree within one text. Without
    // a collector the lag is given as 0, although MeasureSpool would count the whole spool as
    // waiting.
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
    // Calls from different threads would otherwise write the same ".tmp" file at once.
    std::lock_guard<std::mutex> lock(m_mtxWrite);
    const std::size_t cut = m_strMetricsPath.find_last_of("/\\");
    if (cut != std::string::npos && !MakeChannelDirectory(m_strMetricsPath.substr(0, cut), failure))
        return false;
    const std::string text = Text();
    const std::string partial = m_strMetricsPath + ".tmp";
    CChannelFile file;
    // The old metrics file is touched only after the new text is written in full and closed; a
    // short write counts as a failure.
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

#include "channel/Forwarder.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <string_view>
#include <utility>

#include "channel/WaitTime.h"
#include "platform/ChannelFile.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kLookInterval = 100ms;  // how soon new records or a closed connection are seen
constexpr auto kDrainLook = 2ms;       // the first look for acknowledgements after sending
constexpr auto kStopGrace = 1000ms;    // the final flush at stop
constexpr auto kFirstRetry = 200ms;
constexpr auto kLongestRetry = 5000ms;
constexpr auto kSaveInterval = 200ms;  // at most this often while records flow
// Without a count of unacknowledged bytes, the connection is closed in order to learn that the
// collector read what it was sent: when no record came for this long after the oldest unconfirmed
// one was sent, or at the latest this long after it, while records flow.
constexpr auto kConfirmWhenIdle = 1000ms;
constexpr auto kConfirmAtLatest = 5000ms;
constexpr auto kConfirmTimeout = 5000ms;  // for the collector's end of stream

}  // namespace

CForwarder::CForwarder(std::string recordsPath, ForwardConfig config, CChannelLog& log, CSpoolState* state)
    : m_strOffsetPath(ForwardedOffsetPath(recordsPath)),
      m_objConfig(std::move(config)),
      m_strDestination(ForwardDestination(m_objConfig)),
      m_objLog(log),
      m_objSpool(std::move(recordsPath)),
      m_pSpoolState(state),
      m_objSocket(m_objConfig)
{
}

CForwarder::~CForwarder()
{
    Stop();
}

bool CForwarder::Start()
{
    std::lock_guard<std::mutex> lock(m_mtxStart);
    if (m_bStarted || Stopping())
        return true;
    std::string failure;
    if (!m_objWake.Open(failure))
    {
        m_objLog.Write("cannot start the forwarding thread: " + failure);
        return false;
    }
    try
    {
        m_thrForwarding = std::thread(&CForwarder::RunForwarding, this);
    }
    catch (const std::exception& e)
    {
        m_objLog.Write(std::string("cannot start the forwarding thread: ") + e.what());
        return false;
    }
    m_bStarted = true;
    m_objLog.Write("forwarding records to " + m_strDestination);
    return true;
}

void CForwarder::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mtxStart);
        m_bStopping.store(true);
        m_objWake.Set();
    }
    if (m_thrForwarding.joinable())
        m_thrForwarding.join();
}

void CForwarder::RunForwarding()
{
    m_strHostName = LocalSyslogHostName();
    m_nSaved = LoadOffset();
    m_objLedger = CAckLedger(m_nSaved);
    m_nRelpDelivered = m_nSaved;
    m_tpLastSave = Clock::now();
    auto retry = kFirstRetry;
    std::string lastFailure;
    while (!Stopping())
    {
        std::string failure;
        if (!Connect(failure))
        {
            if (Stopping())
                break;
            // One line per kind of failure, not one per try.
            if (failure != lastFailure)
                m_objLog.Write("cannot connect to " + m_strDestination + ": " + failure + "; trying again");
            lastFailure = failure;
            Pause(retry);
            retry = std::min(retry * 2, kLongestRetry);
            continue;
        }
        lastFailure.clear();
        if (m_pMetrics != nullptr)
            m_pMetrics->NoteConnected(!m_bConfirmed);
        // A connection made again right after a confirming close is not news.
        if (!m_bConfirmed)
            m_objLog.Write("connected to " + m_strDestination + ", forwarding from " + PlaceText(Delivered()));
        m_bConfirmed = false;
        const Clock::time_point connected = Clock::now();
        failure = Relp() ? ForwardRelp() : Forward();
        CloseSocket();
        if (m_pMetrics != nullptr)
            m_pMetrics->NoteDisconnected();
        SaveOffset(true);
        if (Stopping())
            break;
        if (m_bConfirmed)
        {
            retry = kFirstRetry;
            continue;
        }
        m_objLog.Write("connection to " + m_strDestination + " lost: " + failure + "; sending again from " +
                       PlaceText(Delivered()));
        // A collector that takes the connection and drops it at once must not be hammered.
        if (Clock::now() - connected >= kLongestRetry)
            retry = kFirstRetry;
        Pause(retry);
        retry = std::min(retry * 2, kLongestRetry);
    }
    SaveOffset(true);
    CTlsSession::ThreadEnds();
}

bool CForwarder::Connect(std::string& failure)
{
    return m_objSocket.Connect(m_objWake, failure);
}

// Sends records while the connection stands. Returns why it ended; at stop, after the
// final flush, it returns an empty text.
std::string CForwarder::Forward()
{
    m_objLedger.StartConnection();
    m_nSent = m_nBatchEnd = m_objLedger.Delivered();
    m_strFrames.clear();
    m_nFramesWritten = 0;
    // Acknowledgements are looked for soon after sending, then less often while the
    // collector is slow to take what it was sent.
    auto drainWait = kDrainLook;
    for (;;)
    {
        if (Stopping() && !m_bFlushing)
        {
            m_bFlushing = true;
            m_tpFlushDeadline = Clock::now() + kStopGrace;
        }
        if (m_bFlushing && Clock::now() >= m_tpFlushDeadline)
            break;

        std::string failure;
        if (m_strFrames.empty() && !ReadBatch())
        {
            // The file was truncated or replaced: what it holds now is new.
            m_objLog.Write(PlaceText(m_nSent) + ": the file no longer reaches the forwarded offset " +
                           std::to_string(SpoolFileOffset(m_nSent)) + "; forwarding it from its start");
            const std::uint64_t start = CSpoolReader::FileStart(m_nSent);
            m_objLedger.StartOver(start);
            m_nSent = m_nBatchEnd = start;
            SaveOffset(true);
            continue;
        }
        const bool haveBatch = !m_strFrames.empty();
        if (haveBatch)
        {
            const Outcome outcome = WritePending(failure);
            if (outcome == Outcome::Failed)
                return failure;
            if (outcome == Outcome::Interrupted)
                continue;
            drainWait = kDrainLook;
        }
        CheckAcknowledged();
        SettleDrained(false);
        SaveOffset(false);
        if (NeedsConfirmation(!haveBatch))
            return ConfirmByClosing();
        if (haveBatch)
            continue;
        if (m_bFlushing && m_objLedger.Drained() == m_nSent)
            break;

        // No new record. A closing collector shows in this wait.
        const auto wait = m_objLedger.Drained() == m_nSent ? kLookInterval : drainWait;
        drainWait = std::min(drainWait * 2, kLookInterval);
        if (WaitSocket(CTcpSocket::kReadable, wait) != 0 && !PeerStillThere(failure))
            return failure;
    }
    // We stop, not the collector: it goes on and reads what its system acknowledged.
    SettleDrained(true);
    return std::string();
}

// Reads the complete records after m_nSent and frames them into m_strFrames. False when
// records.log no longer reaches m_nSent.
bool CForwarder::ReadBatch()
{
    std::string_view records;
    std::string skipped;
    std::uint64_t from = m_nSent;
    if (m_objSpool.Read(from, Clock::now(), records, skipped) == CSpoolReader::Result::Cut)
        return false;
    if (!skipped.empty())
        m_objLog.Write(skipped + " was removed before all its records were forwarded; forwarding goes on with " +
                       PlaceText(from));
    if (from != m_nSent)
    {
        // On to a newer file of the spool.
        m_objLedger.MoveOn(from);
        m_nSent = m_nBatchEnd = from;
    }
    if (records.empty())
        return true;
    const std::string header = HeaderNow();
    // Every frame before this batch is in the socket: the batch starts where they end.
    const std::uint64_t streamStart = m_objLedger.StreamWritten();
    m_strFrames.clear();
    m_nFramesWritten = 0;
    m_vecFrameEnds.clear();
    if (!m_objLedger.AwaitsAcknowledgement())
        m_tpFirstUnconfirmed = Clock::now();
    AppendSyslogFrames(header, records.data(), records.size(), m_strFrames, m_vecFrameEnds);
    for (const FrameEnd& end : m_vecFrameEnds)
        m_objLedger.NoteFrame(streamStart + end.frameEnd, m_nSent + end.recordEnd);
    m_nBatchEnd = m_nSent + records.size();
    return true;
}

std::string CForwarder::HeaderNow() const
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    struct timespec now = {};
    now.tv_sec = static_cast<std::time_t>(seconds.count());
    now.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
    return SyslogHeader(SyslogTimestamp(now), m_strHostName);
}

CForwarder::Outcome CForwarder::WritePending(std::string& failure)
{
    while (m_nFramesWritten < m_strFrames.size())
    {
        const std::ptrdiff_t sent = m_objSocket.Send(m_strFrames.data() + m_nFramesWritten,
                                                     m_strFrames.size() - m_nFramesWritten, failure);
        if (sent > 0)
        {
            m_nFramesWritten += static_cast<std::size_t>(sent);
            m_objLedger.NoteWritten(static_cast<std::uint64_t>(sent));
            continue;
        }
        if (sent < 0)
            return Outcome::Failed;
        // The queue is full: wait for room, and look at the peer while waiting.
        const unsigned events = WaitSocket(CTcpSocket::kWritable, kLookInterval);
        if ((events & (CTcpSocket::kReadable | CTcpSocket::kEnded)) != 0 && !PeerStillThere(failure))
            return Outcome::Failed;
        if (events == 0 && (m_bFlushing ? Clock::now() >= m_tpFlushDeadline : Stopping()))
            return Outcome::Interrupted;
    }
    m_nSent = m_nBatchEnd;
    m_strFrames.clear();
    m_nFramesWritten = 0;
    return Outcome::Done;
}

// The send queue counts the bytes written and not yet acknowledged, so every byte written
// before them has reached the collector's system and cannot be lost in ours any more. The
// count stays right after a reset, when the queue itself is dropped.
void CForwarder::CheckAcknowledged()
{
    std::uint64_t queued = 0;
    if (!m_objSocket.IsOpen() || !m_objLedger.AwaitsAcknowledgement() || !m_objSocket.Unacknowledged(queued))
        return;
    m_objLedger.NoteQueued(queued, Clock::now());
}

// Acknowledged bytes count as taken once the connection has stood for the ledger's settle
// time after them (`all` counts every acknowledged byte: the collector closed in order,
// which it cannot do with unread bytes, or we are the ones who stop).
void CForwarder::SettleDrained(bool all)
{
    // A reset or close that came in but is not handled yet decides first.
    if (!all && m_objSocket.PeerEnded())
        return;
    m_objLedger.Settle(Clock::now(), all);
}

// A collector has nothing to say to us; what it sends anyway is dropped. False, with the
// reason, when it closed the connection or the connection failed.
bool CForwarder::PeerStillThere(std::string& failure)
{
    switch (m_objSocket.Discard(failure))
    {
    case CTcpSocket::Received::Data:
    case CTcpSocket::Received::Nothing:
        return true;
    case CTcpSocket::Received::Closed:
        failure = "the collector closed the connection";
        CheckAcknowledged();
        SettleDrained(true);
        return false;
    case CTcpSocket::Received::Failed:
        break;
    }
    return false;
}

bool CForwarder::NeedsConfirmation(bool idle) const
{
    if (CForwardConnection::CountsUnacknowledged() || !m_objLedger.AwaitsAcknowledgement() || !m_strFrames.empty())
        return false;
    const Clock::duration waited = Clock::now() - m_tpFirstUnconfirmed;
    return (idle && (m_bFlushing || waited >= kConfirmWhenIdle)) || waited >= kConfirmAtLatest;
}

// Ends our side of the connection and waits for the collector to end its own: it reads the
// end of stream only after every byte before it, and a collector that closes with bytes unread
// resets the connection instead. An end of stream in return therefore counts everything sent as
// taken. Returns an empty text (and sets m_bConfirmed) when it came, else the reason.
std::string CForwarder::ConfirmByClosing()
{
    if (!m_objSocket.ShutdownSend())
        return "cannot end the connection in order: " + LastFileErrorText();
    const Clock::time_point confirmBy = Clock::now() + kConfirmTimeout;
    for (;;)
    {
        // A stop leaves the collector the final flush's time, not more.
        if (Stopping() && !m_bFlushing)
        {
            m_bFlushing = true;
            m_tpFlushDeadline = Clock::now() + kStopGrace;
        }
        const Clock::time_point deadline = m_bFlushing ? std::min(confirmBy, m_tpFlushDeadline) : confirmBy;
        std::string failure;
        switch (m_objSocket.Discard(failure))
        {
        case CTcpSocket::Received::Closed:
            m_objLedger.NoteQueued(0, Clock::now());
            m_objLedger.Settle(Clock::now(), true);
            m_bConfirmed = true;
            return std::string();
        case CTcpSocket::Received::Failed:
            return failure;
        case CTcpSocket::Received::Data:
            continue;
        case CTcpSocket::Received::Nothing:
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return "the collector did not end the connection after ours";
        const auto left = std::min<Clock::duration>(deadline - now, kLookInterval);
        m_objSocket.Wait(CTcpSocket::kReadable, PollTimeout(left), m_bFlushing ? nullptr : &m_objWake);
    }
}

// Waits up to `timeout` for `events` on the socket and returns what happened (0 for none).
// A stop ends the wait early; during the final flush the wait ends at its deadline.
unsigned CForwarder::WaitSocket(unsigned events, std::chrono::milliseconds timeout)
{
    int milliseconds = PollTimeout(timeout);
    if (!m_bFlushing)
        return m_objSocket.Wait(events, milliseconds, &m_objWake);
    milliseconds = std::min(milliseconds, PollTimeout(m_tpFlushDeadline - Clock::now()));
    return m_objSocket.Wait(events, milliseconds, nullptr);
}

void CForwarder::Pause(std::chrono::milliseconds duration)
{
    m_objWake.Wait(PollTimeout(duration));
}

std::uint64_t CForwarder::LoadOffset()
{
    std::uint64_t number = 0;
    std::uint64_t offset = 0;
    bool legacy = false;
    std::string failure;
    switch (LoadForwardedPlace(m_strOffsetPath, number, offset, legacy, failure))
    {
    case ForwardedOffsetStatus::Read:
        // An older version saved an offset in records.log alone.
        return SpoolPosition(legacy ? ListSpool(m_objSpool.Path()).active : number, offset);
    case ForwardedOffsetStatus::Absent:
        return 0;
    case ForwardedOffsetStatus::Unreadable:
        m_objLog.Write("cannot read " + m_strOffsetPath + ": " + failure + "; forwarding from offset 0");
        return 0;
    case ForwardedOffsetStatus::Invalid:
        break;
    }
    // Sending again is better than skipping records.
    m_objLog.Write(m_strOffsetPath + " does not hold an offset; forwarding from offset 0");
    return 0;
}

// `now` saves even if the last save was a moment ago.
void CForwarder::SaveOffset(bool now)
{
    const std::uint64_t delivered = Delivered();
    if (m_pSpoolState != nullptr)
        m_pSpoolState->forwardedBelow.store(SpoolFileNumber(delivered), std::memory_order_relaxed);
    if (delivered == m_nSaved || (!now && Clock::now() - m_tpLastSave < kSaveInterval))
        return;
    std::string failure;
    const bool saved =
        SaveForwardedPlace(m_strOffsetPath, SpoolFileNumber(delivered), SpoolFileOffset(delivered), failure);
    m_tpLastSave = Clock::now();
    if (!saved)
    {
        // Once, not every save: the records are still forwarded.
        if (!m_bSaveFailed)
            m_objLog.Write("cannot save the forwarded offset to " + m_strOffsetPath + ": " + failure);
        m_bSaveFailed = true;
        return;
    }
    m_bSaveFailed = false;
    m_nSaved = delivered;
}

void CForwarder::CloseSocket()
{
    if (!m_objSocket.IsOpen())
        return;
    // Bytes not yet taken are sent again after the next connect; a reset keeps the system
    // from delivering them late as well.
    const bool unconfirmed = Relp() ? m_objRelp.Unacknowledged() != 0 : m_objLedger.Drained() != m_nSent;
    m_objSocket.Close(unconfirmed || m_nFramesWritten > 0);
    m_objLedger.EndConnection();
    m_strFrames.clear();
    m_nFramesWritten = 0;
}

std::string CForwarder::PlaceText(std::uint64_t position) const
{
    const std::uint64_t number = SpoolFileNumber(position);
    if (number == 0)
        return "the start of the spool";
    const std::string file = number == ListSpool(m_objSpool.Path()).active ? m_objSpool.Path()
                                                                          : RotatedSpoolPath(m_objSpool.Path(), number);
    return file + " at offset " + std::to_string(SpoolFileOffset(position));
}

#include <cstring>
#include <string_view>

#include "channel/Forwarder.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kLookInterval = 100ms;    // how soon new records are seen while nothing is answered
constexpr auto kStopGrace = 1000ms;      // the final flush at stop
constexpr auto kOpenTimeout = 5000ms;    // for the collector's answer to "open"
// What a collector that stopped answering may keep unanswered before the session is given up:
// its records are sent again on a new connection.
constexpr auto kAnswerTimeout = 30000ms;

}  // namespace

// Sends records while the RELP session stands. Returns why it ended; at stop, once every
// command was answered (or the final flush ran out of time), it returns an empty text.
std::string CForwarder::ForwardRelp()
{
    m_objRelp.Begin();
    m_nSent = m_nRelpDelivered;
    m_strFrames.clear();
    m_nFramesWritten = 0;
    m_objRelp.AppendOpen(m_strFrames);
    const Clock::time_point openBy = Clock::now() + kOpenTimeout;
    Clock::time_point lastAnswer = Clock::now();
    bool closeSent = false;
    for (;;)
    {
        if (Stopping() && !m_bFlushing)
        {
            m_bFlushing = true;
            m_tpFlushDeadline = Clock::now() + kStopGrace;
        }
        const Clock::time_point now = Clock::now();
        if (m_bFlushing && (now >= m_tpFlushDeadline || m_objRelp.Closed()))
            return std::string();
        if (!m_objRelp.Opened() && now >= openBy)
            return "no answer to the RELP open within 5 s";
        if (m_objRelp.Unacknowledged() == 0)
            lastAnswer = now;
        else if (now - lastAnswer >= kAnswerTimeout)
            return "the collector left " + std::to_string(m_objRelp.Unacknowledged()) +
                   " records unanswered for 30 s";

        std::string failure;
        bool framed = false;
        if (m_objRelp.Opened() && m_nFramesWritten == m_strFrames.size())
        {
            m_strFrames.clear();
            m_nFramesWritten = 0;
            if (m_bFlushing)
            {
                // The close goes out once every record is answered; what is still open when the
                // flush runs out is sent again after the next start.
                if (!closeSent && m_objRelp.Unacknowledged() == 0)
                {
                    m_objRelp.AppendClose(m_strFrames);
                    closeSent = true;
                }
            }
            else if (!m_objRelp.WindowFull() && !FrameRelpBatch(framed, failure))
                return failure;
        }

        bool blocked = false;
        while (m_nFramesWritten < m_strFrames.size())
        {
            const std::ptrdiff_t sent = m_objSocket.Send(m_strFrames.data() + m_nFramesWritten,
                                                         m_strFrames.size() - m_nFramesWritten, failure);
            if (sent < 0)
                return failure;
            if (sent == 0)
            {
                blocked = true;
                break;
            }
            m_nFramesWritten += static_cast<std::size_t>(sent);
        }
        SaveOffset(false);

        // More records may follow at once while the window has room; otherwise the wait is for
        // the collector's answers, room in the socket, or the next look at the spool.
        const bool more = framed && !blocked && !m_objRelp.WindowFull();
        const unsigned events = CTcpSocket::kReadable | (blocked ? CTcpSocket::kWritable : 0u);
        const unsigned seen = WaitSocket(events, more ? 0ms : kLookInterval);
        if ((seen & (CTcpSocket::kReadable | CTcpSocket::kEnded)) != 0)
        {
            const std::size_t before = m_objRelp.Unacknowledged();
            if (!TakeRelpAnswers(failure))
                return m_bFlushing && m_objRelp.Closed() ? std::string() : failure;
            if (m_objRelp.Unacknowledged() < before)
                lastAnswer = Clock::now();
        }
    }
}

// Frames the complete records after m_nSent as syslog commands, as many as the window has
// room for. False, with the reason, when records.log no longer reaches m_nSent: the session
// starts again from the file's start, since answers still due name records that are gone.
bool CForwarder::FrameRelpBatch(bool& framed, std::string& failure)
{
    framed = false;
    std::string_view records;
    std::string skipped;
    std::uint64_t from = m_nSent;
    if (m_objSpool.Read(from, Clock::now(), records, skipped) == CSpoolReader::Result::Cut)
    {
        m_objLog.Write(PlaceText(m_nSent) + ": the file no longer reaches the forwarded offset " +
                       std::to_string(SpoolFileOffset(m_nSent)) + "; forwarding it from its start");
        m_nRelpDelivered = m_nSent = CSpoolReader::FileStart(m_nSent);
        SaveOffset(true);
        failure = "the file being forwarded was replaced";
        return false;
    }
    if (!skipped.empty())
        m_objLog.Write(skipped + " was removed before all its records were forwarded; forwarding goes on with " +
                       PlaceText(from));
    if (from != m_nSent)
    {
        // On to a newer file: once the last record of the older one is answered, so is all of it.
        if (m_objRelp.Unacknowledged() == 0)
            m_nRelpDelivered = from;
        else
            m_objRelp.MoveOnLast(from);
        m_nSent = from;
    }
    if (records.empty())
        return true;
    const std::string header = HeaderNow();
    std::size_t at = 0;
    while (at < records.size() && !m_objRelp.WindowFull())
    {
        const void* newline = std::memchr(records.data() + at, '\n', records.size() - at);
        if (newline == nullptr)
            break;
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(newline) - records.data());
        m_strMessage.assign(header);
        m_strMessage.append(records.data() + at, end - at);
        m_objRelp.AppendSyslog(m_strMessage, m_nSent + end + 1, m_strFrames);
        at = end + 1;
    }
    m_nSent += at;
    framed = at > 0;
    return true;
}

// Reads what the collector sent and moves the delivered offset over the answered records.
// False, with the reason, when the session or the connection ended.
bool CForwarder::TakeRelpAnswers(std::string& failure)
{
    m_strReceived.clear();
    bool ended = false;
    for (bool reading = true; reading;)
    {
        switch (m_objSocket.Receive(m_strReceived, failure))
        {
        case CTcpSocket::Received::Data:
            // Bounded: a collector that never stops talking must not keep us here.
            reading = m_strReceived.size() < 4 * CRelpSession::kMaxAnswerData;
            break;
        case CTcpSocket::Received::Nothing:
            reading = false;
            break;
        case CTcpSocket::Received::Closed:
            ended = true;
            reading = false;
            break;
        case CTcpSocket::Received::Failed:
            return false;
        }
    }
    const CRelpSession::Answer answer = m_objRelp.Feed(m_strReceived.data(), m_strReceived.size(), failure);
    std::uint64_t answered = 0;
    if (m_objRelp.TakeAcknowledged(answered))
        m_nRelpDelivered = answered;
    switch (answer)
    {
    case CRelpSession::Answer::Failed:
        return false;
    case CRelpSession::Answer::ServerClose:
        failure = "the collector ended the RELP session";
        return false;
    case CRelpSession::Answer::Nothing:
    case CRelpSession::Answer::Progress:
        break;
    }
    if (ended)
    {
        failure = "the collector closed the connection";
        return false;
    }
    return true;
}

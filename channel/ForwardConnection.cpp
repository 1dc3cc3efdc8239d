#include "channel/ForwardConnection.h"

#include <algorithm>
#include <chrono>

#include "channel/WaitTime.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeTimeout = 5000ms;
// The TLS session may wait for time as well as for bytes (a collector's verdict on the handshake).
constexpr auto kHandshakeLook = 250ms;
// One TLS record's worth of plaintext at a time, so that acknowledgements follow closely.
constexpr std::size_t kMaxPlainPerWrite = 16384;

}  // namespace

bool CForwardConnection::Connect(const CWakeSignal& wake, std::string& failure)
{
    Close(false);
    if (!m_objSocket.Connect(m_objConfig.host, m_objConfig.port, wake, failure))
        return false;
    if (!Tls())
        return true;
    if (Handshake(wake, failure))
        return true;
    Close(true);
    return false;
}

bool CForwardConnection::Handshake(const CWakeSignal& wake, std::string& failure)
{
    if (!m_objTls.Begin(m_objConfig, failure))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
    for (;;)
    {
        const CTlsSession::Step step = m_objTls.Handshake(failure);
        if (m_objTls.TakeOutgoing(m_strOut))
            m_nCipherMade = m_strOut.size() + m_nCipherSent;
        if (!Flush(failure))
            return false;
        if (step == CTlsSession::Step::Failed)
            return false;
        if (step == CTlsSession::Step::Done && m_strOut.empty())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (wake.IsSet())
        {
            failure = "stopped";
            return false;
        }
        if (now >= deadline)
        {
            failure = "no TLS handshake within 5 s";
            return false;
        }
        const unsigned wanted = m_strOut.empty() ? CTcpSocket::kReadable : CTcpSocket::kWritable;
        const unsigned seen =
            m_objSocket.Wait(wanted, PollTimeout(std::min<std::chrono::steady_clock::duration>(deadline - now, kHandshakeLook)), &wake);
        if ((seen & CTcpSocket::kReadable) == 0)
            continue;
        switch (Pull(failure))
        {
        case CTcpSocket::Received::Closed:
            // What OpenSSL makes of it says more: a refused certificate of ours comes as an alert.
            if (m_objTls.Handshake(failure) == CTlsSession::Step::Failed)
                return false;
            failure = "the collector ended the connection during the TLS handshake";
            return false;
        case CTcpSocket::Received::Failed:
            return false;
        case CTcpSocket::Received::Data:
        case CTcpSocket::Received::Nothing:
            break;
        }
    }
}

CTcpSocket::Received CForwardConnection::Pull(std::string& failure)
{
    char buffer[16384];
    std::size_t got = 0;
    const CTcpSocket::Received received = m_objSocket.Receive(buffer, sizeof buffer, got, failure);
    if (received == CTcpSocket::Received::Data)
        m_objTls.Feed(buffer, got);
    return received;
}

bool CForwardConnection::Flush(std::string& failure)
{
    std::size_t done = 0;
    while (done < m_strOut.size())
    {
        const std::ptrdiff_t sent = m_objSocket.Send(m_strOut.data() + done, m_strOut.size() - done, failure);
        if (sent < 0)
            return false;
        if (sent == 0)
            break;
        done += static_cast<std::size_t>(sent);
    }
    // The socket may take only a part: of 5000 bytes with 3000 taken, 2000 stay at the front of
    // m_strOut and m_nCipherSent grows by 3000. A full queue is therefore no failure.
    m_strOut.erase(0, done);
    m_nCipherSent += done;
    return true;
}

std::ptrdiff_t CForwardConnection::Send(const char* data, std::size_t size, std::string& failure)
{
    if (!Tls())
        return m_objSocket.Send(data, size, failure);
    if (!Flush(failure))
        return -1;
    // The socket's queue is full while ciphertext waits: the caller waits for room.
    if (!m_strOut.empty())
        return 0;
    const std::ptrdiff_t taken = m_objTls.Write(data, std::min(size, kMaxPlainPerWrite), failure);
    if (taken < 0)
        return -1;
    m_objTls.TakeOutgoing(m_strOut);
    // Ciphertext and plain totals are noted as a pair. If the handshake sent 2000 bytes and 100
    // plain bytes now become 122 of ciphertext, the entry is (2122, 100): once 2122 bytes are
    // acknowledged, 100 plain bytes are.
    m_nCipherMade = m_nCipherSent + m_strOut.size();
    m_nPlainTaken += static_cast<std::uint64_t>(taken);
    m_deqRecordEnds.emplace_back(m_nCipherMade, m_nPlainTaken);
    if (!Flush(failure))
        return -1;
    // The bytes count as taken even if their ciphertext is still partly in m_strOut; the caller
    // must go on after them, not offer them again.
    return taken;
}

CTcpSocket::Received CForwardConnection::Discard(std::string& failure)
{
    if (!Tls())
        return m_objSocket.Discard(failure);
    const CTcpSocket::Received received = Pull(failure);
    if (received == CTcpSocket::Received::Failed)
        return received;
    switch (ReadTls(nullptr, failure))
    {
    case CTlsSession::Incoming::Failed:
        return CTcpSocket::Received::Failed;
    case CTlsSession::Incoming::Closed:
        return CTcpSocket::Received::Closed;
    case CTlsSession::Incoming::Data:
    case CTlsSession::Incoming::Nothing:
        break;
    }
    // Session tickets and other TLS messages are data at the TCP level: they keep the caller reading.
    return received;
}

CTlsSession::Incoming CForwardConnection::ReadTls(std::string* received, std::string& failure)
{
    const CTlsSession::Incoming incoming = m_objTls.Read(failure, received);
    // TLS may answer what came in (a key update); it goes out with the next send.
    if (m_objTls.TakeOutgoing(m_strOut))
        m_nCipherMade = m_nCipherSent + m_strOut.size();
    return incoming;
}

CTcpSocket::Received CForwardConnection::Receive(std::string& received, std::string& failure)
{
    if (!Tls())
    {
        char buffer[16384];
        std::size_t got = 0;
        const CTcpSocket::Received result = m_objSocket.Receive(buffer, sizeof buffer, got, failure);
        if (result == CTcpSocket::Received::Data)
            received.append(buffer, got);
        return result;
    }
    const CTcpSocket::Received pulled = Pull(failure);
    if (pulled == CTcpSocket::Received::Failed)
        return pulled;
    switch (ReadTls(&received, failure))
    {
    case CTlsSession::Incoming::Failed:
        return CTcpSocket::Received::Failed;
    case CTlsSession::Incoming::Closed:
        return CTcpSocket::Received::Closed;
    case CTlsSession::Incoming::Data:
        return CTcpSocket::Received::Data;
    case CTlsSession::Incoming::Nothing:
        break;
    }
    // A TCP end of stream without TLS's own end is an end all the same.
    return pulled == CTcpSocket::Received::Closed ? pulled : CTcpSocket::Received::Nothing;
}

// Ciphertext left over from a send goes out while the caller waits, whatever it waits for.
unsigned CForwardConnection::Wait(unsigned events, int milliseconds, const CWakeSignal* wake)
{
    std::string failure;
    if (!Tls() || m_strOut.empty() || !Flush(failure) || m_strOut.empty())
        return m_objSocket.Wait(events, milliseconds, wake);
    // Room is waited for as well, to send the leftover. The wait can thus end before its time with
    // nothing the caller asked for, and the mask below then returns 0.
    const unsigned seen = m_objSocket.Wait(events | CTcpSocket::kWritable, milliseconds, wake);
    if ((seen & CTcpSocket::kWritable) != 0)
        Flush(failure);
    return seen & (events | CTcpSocket::kEnded);
}

bool CForwardConnection::Unacknowledged(std::uint64_t& queued)
{
    if (!Tls())
        return m_objSocket.Unacknowledged(queued);
    std::string failure;
    Flush(failure);
    std::uint64_t cipherQueued = 0;
    // More bytes queued than were sent would make the subtraction below wrap around to a huge
    // count, so no count is reported instead.
    if (!m_objSocket.Unacknowledged(cipherQueued) || cipherQueued > m_nCipherSent)
        return false;
    const std::uint64_t cipherAcked = m_nCipherSent - cipherQueued;
    // A record counts only when its last byte is acknowledged. With ends at 2122 and 2244 and 2200
    // acknowledged, the first entry goes and the second stays.
    while (!m_deqRecordEnds.empty() && m_deqRecordEnds.front().first <= cipherAcked)
    {
        m_nPlainAcked = m_deqRecordEnds.front().second;
        m_deqRecordEnds.pop_front();
    }
    // Includes plain bytes whose ciphertext has not reached the socket yet, so they are not
    // mistaken for acknowledged ones.
    queued = m_nPlainTaken - m_nPlainAcked;
    return true;
}

bool CForwardConnection::ShutdownSend()
{
    if (Tls())
    {
        // The close_notify must be in the socket before its sending side ends, as nothing can
        // follow after that.
        m_objTls.Shutdown();
        m_objTls.TakeOutgoing(m_strOut);
        std::string failure;
        // The close_notify is small; a queue too full to take it fails the confirmation, and
        // what was sent is then sent again.
        if (!Flush(failure) || !m_strOut.empty())
            return false;
    }
    return m_objSocket.ShutdownSend();
}

void CForwardConnection::Close(bool reset)
{
    m_objSocket.Close(reset);
    m_objTls.End();
    m_strOut.clear();
    m_nCipherMade = m_nCipherSent = m_nPlainTaken = m_nPlainAcked = 0;
    m_deqRecordEnds.clear();
}

#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

// What the collector has of records.log, as offsets into it, worked out from the bytes
// written into one connection and the bytes of them the collector's system has not yet
// acknowledged (the socket's send queue):
//
//   Delivered <= Drained <= the end of the records framed.
//
// Drained: every frame up to it is acknowledged by the collector's system. Delivered: it
// has stood drained for SettleTime() while the connection held (or the connection ended in
// order), so the collector has read it; this is the offset that is saved and sent again
// from. Pure arithmetic: the caller asks the socket and passes the counts and the time.
class CAckLedger
{
public:
    using Clock = std::chrono::steady_clock;

    explicit CAckLedger(std::uint64_t delivered = 0) : m_nDelivered(delivered), m_nDrained(delivered) {}

    // A new connection: nothing written into it yet, and nothing past Delivered counts as
    // drained any more.
    void StartConnection();
    // The file being forwarded was replaced: everything starts again from `at` (its start).
    void StartOver(std::uint64_t at = 0);
    // The records go on at `to` without a frame between (a spool file was read to its end):
    // what is taken up to the last frame so far is taken up to `to`.
    void MoveOn(std::uint64_t to);
    // The connection closed: frames written into it are no longer waited for.
    void EndConnection() { m_deqFrameEnds.clear(); }

    // A frame ending at `streamEnd` bytes into the connection carries the records up to
    // `recordsEnd`. Frames are noted in order.
    void NoteFrame(std::uint64_t streamEnd, std::uint64_t recordsEnd)
    {
        m_deqFrameEnds.emplace_back(streamEnd, recordsEnd);
    }
    // `bytes` more were written into the connection.
    void NoteWritten(std::uint64_t bytes) { m_nStreamWritten += bytes; }

    // The connection's send queue holds `queued` bytes: every frame that ends before them is
    // acknowledged, and Drained moves to the records it carries (noted at `now`). A count
    // larger than what was written is not this connection's and changes nothing. True when
    // Drained moved.
    bool NoteQueued(std::uint64_t queued, Clock::time_point now);

    // Moves Delivered over what has been drained for SettleTime() by `now`, or over all that
    // was drained when `all` (the collector closed in order, or we stop).
    void Settle(Clock::time_point now, bool all);

    // TCP has no acknowledgement from the application: bytes the collector's system
    // acknowledged may still wait in its receive buffer, and a collector that closes with
    // unread bytes resets the connection and loses them (rsyslog does so when it stops
    // while records flow, having stopped reading a moment before). Acknowledged bytes that
    // the connection outlives by this long were read; the rest are sent again after a
    // reset, a second copy rather than a loss.
    static constexpr Clock::duration SettleTime() { return std::chrono::milliseconds(1000); }

    std::uint64_t Delivered() const { return m_nDelivered; }
    std::uint64_t Drained() const { return m_nDrained; }
    std::uint64_t StreamWritten() const { return m_nStreamWritten; }
    // True while some frame written or to be written has no acknowledgement yet.
    bool AwaitsAcknowledgement() const { return !m_deqFrameEnds.empty(); }

private:
    std::uint64_t m_nDelivered;
    std::uint64_t m_nDrained;
    std::uint64_t m_nStreamWritten = 0;  // bytes written into this connection
    std::deque<std::pair<std::uint64_t, std::uint64_t>> m_deqFrameEnds;  // stream position, records.log offset
    std::deque<std::pair<std::uint64_t, Clock::time_point>> m_deqDrained;  // drained, not yet delivered
};

/*
 * Turns the size of a connection's send queue into two offsets. NoteQueued takes the acknowledged
 * frames off one queue, raises Drained and puts it with its time on a second queue. Settle empties
 * that queue from the front into Delivered.
 */
#include "channel/AckLedger.h"

void CAckLedger::StartConnection()
{
    m_nDrained = m_nDelivered;
    m_nStreamWritten = 0;
    m_deqFrameEnds.clear();
    m_deqDrained.clear();
}

void CAckLedger::StartOver(std::uint64_t at)
{
    m_nDelivered = m_nDrained = at;
    m_deqFrameEnds.clear();
    m_deqDrained.clear();
}

void CAckLedger::MoveOn(std::uint64_t to)
{
    if (!m_deqFrameEnds.empty())
        m_deqFrameEnds.back().second = to;
    else if (!m_deqDrained.empty())
        m_deqDrained.back().first = m_nDrained = to;
    else
        m_nDelivered = m_nDrained = to;
}

bool CAckLedger::NoteQueued(std::uint64_t queued, Clock::time_point now)
{
    if (m_deqFrameEnds.empty() || queued > m_nStreamWritten)
        return false;
    // With 500 bytes written and 120 still queued, 380 are acknowledged: frames ending at 200 and
    // 380 are taken off, one ending at 500 stays.
    const std::uint64_t acknowledged = m_nStreamWritten - queued;
    const std::uint64_t before = m_nDrained;
    while (!m_deqFrameEnds.empty() && m_deqFrameEnds.front().first <= acknowledged)
    {
        m_nDrained = m_deqFrameEnds.front().second;
        m_deqFrameEnds.pop_front();
    }
    if (m_nDrained == before)
        return false;
    m_deqDrained.emplace_back(m_nDrained, now);
    return true;
}

void CAckLedger::Settle(Clock::time_point now, bool all)
{
    const Clock::time_point settled = now - SettleTime();
    while (!m_deqDrained.empty() && (all || m_deqDrained.front().second <= settled))
    {
        m_nDelivered = m_deqDrained.front().first;
        m_deqDrained.pop_front();
    }
}

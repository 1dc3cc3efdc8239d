#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/ChannelLog.h"
#include "channel/ForwardConfig.h"

// "<records path>.forwarded": the offset of records.log up to which the collector has
// taken the records, as decimal text.
std::string ForwardedOffsetPath(const std::string& recordsPath);

// The forwarding thread. records.log is its spool: it reads the complete records after its
// saved offset and sends each, in order, to one TCP collector as an RFC 5424 syslog message
// (app-name "harvex", user.info, the record as the message) in RFC 6587 octet-counting
// framing. The saved offset moves on only over records whose bytes the collector's system
// has acknowledged, and every reconnect sends again from it (see SettleDrained).
class CForwarder
{
public:
    CForwarder(std::string recordsPath, ForwardConfig config, CChannelLog& log);
    // Stops the thread (see Stop).
    ~CForwarder();
    CForwarder(const CForwarder&) = delete;
    CForwarder& operator=(const CForwarder&) = delete;

    // Starts the thread unless it was started before. False only when the thread cannot be
    // created.
    bool Start();
    // Ends every wait of the thread (but a name lookup, which runs to its end) and joins it.
    // A connected thread first sends what it can within a second and saves the offset the
    // collector has taken. No thread is started after Stop. Not to be called on the
    // forwarding thread.
    void Stop();

private:
    using Clock = std::chrono::steady_clock;
    enum class Outcome
    {
        Done,
        Failed,
        Interrupted,  // a stop was asked for, or the final flush ran out of time
    };

    void RunForwarding();
    bool Connect(std::string& failure);
    bool Resolve(struct addrinfo*& addresses, std::string& failure);
    bool WaitConnected(int fd, std::string& failure);
    std::string Forward();
    bool ReadBatch();
    std::size_t CompleteRecordsEnd(const char* data, std::size_t size);
    void FrameRecords(const char* data, std::size_t size);
    Outcome WritePending(std::string& failure);
    void CheckAcknowledged();
    void SettleDrained(bool all);
    bool PeerStillThere(std::string& failure);
    short WaitSocket(short events, std::chrono::milliseconds timeout);
    void Pause(std::chrono::milliseconds duration);
    bool Stopping() const { return m_bStopping.load(); }
    std::uint64_t LoadOffset();
    void SaveOffset(bool now);
    void CloseSocket();

    const std::string m_strRecordsPath;
    const std::string m_strOffsetPath;
    const ForwardConfig m_config;
    const std::string m_strDestination;  // "host:port", for the log
    CChannelLog& m_log;

    std::mutex m_mutex;
    bool m_bStarted = false;
    std::atomic<bool> m_bStopping{false};
    int m_nWake = -1;  // an eventfd, signalled once by Stop, so that every wait on it ends
    std::thread m_thread;

    // Touched by the forwarding thread only.
    std::string m_strHostName;
    int m_nSocket = -1;
    std::uint64_t m_nDelivered = 0;  // records.log bytes the collector has taken, as far as we know
    std::uint64_t m_nSaved = 0;      // what the offset file holds
    std::uint64_t m_nSent = 0;       // records.log bytes whose messages are all in the socket
    std::uint64_t m_nDrained = 0;    // records.log bytes the collector's system has acknowledged
    std::deque<std::pair<std::uint64_t, Clock::time_point>> m_deqDrained;  // not yet settled
    std::uint64_t m_nStreamWritten = 0;  // bytes written into this connection
    std::deque<std::pair<std::uint64_t, std::uint64_t>> m_deqFrameEnds;  // stream position, records.log offset
    std::uint64_t m_nBatchEnd = 0;   // where the records framed in m_strFrames end
    std::string m_strFrames;
    std::size_t m_nFramesWritten = 0;
    std::vector<char> m_vecReadBuffer;
    bool m_bFlushing = false;
    Clock::time_point m_flushDeadline;
    Clock::time_point m_lastSave;
    bool m_bSaveFailed = false;
    std::uint64_t m_nNulAt = UINT64_MAX;  // a NUL byte seen before a complete line, and since when
    Clock::time_point m_nulSince;
};

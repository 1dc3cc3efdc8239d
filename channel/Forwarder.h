#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/AckLedger.h"
#include "channel/ChannelLog.h"
#include "channel/ChannelMetrics.h"
#include "channel/ForwardConfig.h"
#include "channel/ForwardConnection.h"
#include "channel/ForwardedOffset.h"
#include "channel/RecordSpool.h"
#include "channel/RelpSession.h"
#include "channel/SpoolFiles.h"
#include "channel/SyslogFrame.h"
#include "platform/TcpSocket.h"

// The forwarding thread: its connection and retry loop (the connect itself, plain TCP or TLS,
// is CForwardConnection::Connect). records.log is its spool
// (CRecordSpool): it reads the complete records after its saved offset and sends each, in
// order, to one TCP collector as one syslog message (SyslogFrame.h). The saved offset
// (ForwardedOffset.h) moves on only over records that the collector has taken, and every
// reconnect sends again from it, so a record is never lost, at worst sent twice:
//
// Where the system counts the bytes of a connection not yet acknowledged (Linux), a record is
// taken once the collector's system has acknowledged its bytes and the connection stood long
// enough after that (CAckLedger), or the collector then ended the connection in order.
//
// Where it does not (Windows), nothing acknowledged can be seen while the connection stands.
// Records count as taken only when the connection ends in order after them: once no record came
// for a second after the oldest unconfirmed one was sent (or five seconds after it, while
// records flow, and at stop), the forwarder ends its side of the connection and waits for the
// collector to end its own, which it does only after reading everything before our end of
// stream. Then all that was sent counts as taken, and the next records go over a new
// connection. A collector that resets the connection or does not answer within five seconds
// confirms nothing: everything since the saved offset is sent again.
//
// Over RELP (RelpForwarding.cpp) the collector answers each record: the saved offset moves
// only over records whose syslog command got its "200" answer, in order. A connection that
// ends with commands unanswered sends again from the oldest of them, so at most a window of
// records (CRelpSession::kWindow) arrives twice per lost connection, and none is lost.
class CForwarder
{
public:
    // `state`, when given, learns which spool files are forwarded whole.
    CForwarder(std::string recordsPath, ForwardConfig config, CChannelLog& log, CSpoolState* state = nullptr);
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
    // Where the connection's comings and goings are counted; set before Start, must outlive
    // the forwarder.
    void SetMetrics(CChannelMetrics* metrics) { m_pMetrics = metrics; }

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
    bool Relp() const { return m_objConfig.protocol == ForwardProtocol::Relp; }
    // What the collector has taken: the offset saved and sent again from.
    std::uint64_t Delivered() const { return Relp() ? m_nRelpDelivered : m_objLedger.Delivered(); }
    // The header of the messages framed now.
    std::string HeaderNow() const;
    std::string Forward();
    bool ReadBatch();
    // The RELP counterparts of Forward and ReadBatch, and the reading of the answers.
    std::string ForwardRelp();
    bool FrameRelpBatch(bool& framed, std::string& failure);
    bool TakeRelpAnswers(std::string& failure);
    Outcome WritePending(std::string& failure);
    void CheckAcknowledged();
    void SettleDrained(bool all);
    bool PeerStillThere(std::string& failure);
    bool NeedsConfirmation(bool idle) const;
    std::string ConfirmByClosing();
    unsigned WaitSocket(unsigned events, std::chrono::milliseconds timeout);
    void Pause(std::chrono::milliseconds duration);
    bool Stopping() const { return m_bStopping.load(); }
    std::uint64_t LoadOffset();
    // The file a spool position is in, and the offset, for the log.
    std::string PlaceText(std::uint64_t position) const;
    void SaveOffset(bool now);
    void CloseSocket();

    const std::string m_strOffsetPath;
    const ForwardConfig m_objConfig;
    const std::string m_strDestination;  // "host:port", for the log
    CChannelLog& m_objLog;
    CChannelMetrics* m_pMetrics = nullptr;

    std::mutex m_mtxStart;
    bool m_bStarted = false;
    std::atomic<bool> m_bStopping{false};
    CWakeSignal m_objWake;  // set once by Stop, so that every wait on it ends
    std::thread m_thrForwarding;

    // Touched by the forwarding thread only.
    CSpoolReader m_objSpool;
    CSpoolState* m_pSpoolState = nullptr;
    CAckLedger m_objLedger;
    std::string m_strHostName;
    CForwardConnection m_objSocket;
    std::uint64_t m_nSaved = 0;     // what the offset file holds
    std::uint64_t m_nSent = 0;      // records.log bytes whose messages are all in the socket
    std::uint64_t m_nBatchEnd = 0;  // where the records framed in m_strFrames end
    std::string m_strFrames;
    std::size_t m_nFramesWritten = 0;
    std::vector<FrameEnd> m_vecFrameEnds;  // of the batch being framed, reused
    bool m_bFlushing = false;
    Clock::time_point m_tpFlushDeadline;
    Clock::time_point m_tpLastSave;
    bool m_bSaveFailed = false;
    Clock::time_point m_tpFirstUnconfirmed;  // when the oldest frame not yet acknowledged was framed
    bool m_bConfirmed = false;               // the last connection ended in order after all it carried
    CRelpSession m_objRelp;
    std::uint64_t m_nRelpDelivered = 0;  // the spool up to the oldest syslog command not answered
    std::string m_strMessage;            // one RELP message being framed, reused
    std::string m_strReceived;           // what the collector sent, reused
};

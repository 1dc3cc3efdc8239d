#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

// One RELP session with a collector, as text in and text out: the caller owns the connection
// (plain TCP or TLS) and its waits. Every frame is `txnr SP command SP datalen [SP data] LF`.
// The session offers "open", sends "syslog" commands with rising transaction numbers, keeps
// those not yet answered in a window, and reads the collector's "rsp" frames; a syslog command
// counts as acknowledged only on its own "200" answer. Anything the collector sends that is not
// a well-formed answer to an open transaction (or a "serverclose") ends the session: the
// caller closes the connection and sends again what was not acknowledged.
class CRelpSession
{
public:
    // Syslog commands sent and not yet answered, at most.
    static constexpr std::size_t kWindow = 128;
    // The longest answer taken: rsyslog's open answer is about a hundred bytes.
    static constexpr std::size_t kMaxAnswerData = 65536;

    enum class Answer
    {
        Nothing,      // no whole frame yet, or only ones that change nothing the caller waits for
        Progress,     // the open, a syslog command or the close was acknowledged
        ServerClose,  // the collector is about to close the session
        Failed,       // the reason (one line) in `failure`; the session is unusable
    };

    // A new session on a new connection: the window and what came in are forgotten.
    void Begin();
    // Appends the "open" offer to `out`.
    void AppendOpen(std::string& out);
    // Appends one "syslog" command carrying `message` to `out`; `recordsEnd` is where its
    // record ends in the spool, handed back once the collector acknowledged it. Not to be
    // called while WindowFull().
    void AppendSyslog(std::string_view message, std::uint64_t recordsEnd, std::string& out);
    // Appends "close" to `out`.
    void AppendClose(std::string& out);
    // The newest syslog command in the window stands for the records up to `to` (the spool
    // went on to a newer file after it).
    void MoveOnLast(std::uint64_t to);

    // Takes bytes the collector sent and reads the whole frames among them.
    Answer Feed(const char* data, std::size_t size, std::string& failure);
    // Where the acknowledged commands end in the spool, when the oldest ones in the window are
    // acknowledged (in order: one answered out of order waits for those before it). True when
    // `recordsEnd` was set.
    bool TakeAcknowledged(std::uint64_t& recordsEnd);

    bool Opened() const { return m_bOpened; }
    bool Closed() const { return m_bClosed; }
    bool WindowFull() const { return m_deqWindow.size() >= kWindow; }
    std::size_t Unacknowledged() const { return m_deqWindow.size(); }

private:
    struct Transaction
    {
        std::uint32_t txnr;
        std::uint64_t recordsEnd;
        bool acknowledged;
    };
    enum class Parsed
    {
        Frame,
        Incomplete,
        Failed,
    };

    std::uint32_t NextTransaction();
    void AppendFrame(std::uint32_t txnr, std::string_view command, std::string_view data, std::string& out);
    // Reads the frame at `start` of what came in; `used` is its length.
    Parsed ParseFrame(std::size_t start, std::size_t& used, std::uint32_t& txnr, std::string_view& command,
                      std::string_view& data, std::string& failure) const;
    Answer TakeAnswer(std::uint32_t txnr, std::string_view data, std::string& failure);

    std::uint32_t m_nNext = 1;
    std::uint32_t m_nOpenTxnr = 0;
    std::uint32_t m_nCloseTxnr = 0;
    bool m_bOpened = false;
    bool m_bClosed = false;
    bool m_bBroken = false;
    std::deque<Transaction> m_deqWindow;  // oldest first, consecutive transaction numbers
    std::string m_strIn;                  // received, not yet a whole frame
};

#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// A signal that is set once and then ends every wait that names it, at once or within a few
// milliseconds.
class CWakeSignal
{
public:
    CWakeSignal() = default;
    ~CWakeSignal();
    CWakeSignal(const CWakeSignal&) = delete;
    CWakeSignal& operator=(const CWakeSignal&) = delete;

    // Makes the signal; false with the reason in `failure`.
    bool Open(std::string& failure);
    bool IsOpen() const { return m_nHandle != -1; }
    // Sets it; nothing when it was never opened.
    void Set();
    bool IsSet() const { return m_bSet.load(); }
    // Waits up to `milliseconds`, less when the signal is set.
    void Wait(int milliseconds) const;

    std::intptr_t NativeHandle() const { return m_nHandle; }

private:
    std::intptr_t m_nHandle = -1;
    std::atomic<bool> m_bSet{false};
};

// A non-blocking TCP connection to one collector.
class CTcpSocket
{
public:
    // What a wait saw.
    enum Ready : unsigned
    {
        kReadable = 1,  // data, an end of stream or a reset came in
        kWritable = 2,
        kEnded = 4,     // the connection failed or was hung up
    };
    enum class Received
    {
        Data,     // bytes came and were dropped
        Nothing,  // nothing there yet
        Closed,   // the peer ended its side in order
        Failed,
    };

    CTcpSocket() = default;
    ~CTcpSocket() { Close(false); }
    CTcpSocket(const CTcpSocket&) = delete;
    CTcpSocket& operator=(const CTcpSocket&) = delete;

    // Connects to `host` (a name or a numeric address) at `port`, trying each address the
    // resolver gives in turn, each for at most 5 s, with keep-alive; where the system allows,
    // the connection fails once data stays unacknowledged for 30 s. A name lookup cannot be
    // interrupted; every other wait ends when `wake` is set. False with the reason (one line).
    bool Connect(const std::string& host, std::uint16_t port, const CWakeSignal& wake, std::string& failure);
    bool IsOpen() const { return m_nHandle != -1; }

    // Sends without waiting: the count taken, 0 when the send queue is full, -1 with the reason.
    std::ptrdiff_t Send(const char* data, std::size_t size, std::string& failure);
    // Reads and drops what the peer sent, without waiting.
    Received Discard(std::string& failure);
    // Reads what the peer sent into `buffer`, without waiting: Data with the count in `got`.
    Received Receive(char* buffer, std::size_t size, std::size_t& got, std::string& failure);
    // Waits up to `milliseconds` for any of `events` (Ready bits), less when `wake` (if given)
    // is set. Returns the Ready bits seen, 0 for none.
    unsigned Wait(unsigned events, int milliseconds, const CWakeSignal* wake);
    // Whether an end of stream, a reset or an error came in and is not read yet; never waits.
    bool PeerEnded();
    // Bytes written and not yet acknowledged by the peer's system; false when this system does
    // not tell (see CountsUnacknowledged).
    bool Unacknowledged(std::uint64_t& queued);
    // Ends the sending side: the peer reads an end of stream after the bytes sent.
    bool ShutdownSend();
    // Closes the connection; `reset` drops what is still unsent and tells the peer so.
    void Close(bool reset);

    // Whether this system tells how much of what was sent the peer's system has not
    // acknowledged yet.
    static bool CountsUnacknowledged();

private:
    std::intptr_t m_nHandle = -1;
};

// This machine's name; false when it cannot be had.
bool LocalHostName(std::string& name);

#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "channel/ForwardConfig.h"
#include "channel/TlsSession.h"
#include "platform/TcpSocket.h"

// The forwarder's connection to its collector, plain TCP or TLS over it, with the calls of
// CTcpSocket (Send, Wait, Discard, Unacknowledged, ...), so that the forwarding loop is the
// same for both.
//
// Over TLS, what is written is encrypted into TLS records and those are sent. The count of
// unacknowledged bytes is the TCP one, of ciphertext: a written byte counts as acknowledged
// once every byte of the TLS record that carries it is. That is all TLS can say: the
// collector's system has the record; whether its TLS library has decrypted it and its
// program has read it is the same guess as over plain TCP (the settle time of CAckLedger).
class CForwardConnection
{
public:
    explicit CForwardConnection(ForwardConfig config) : m_objConfig(std::move(config)) {}
    CForwardConnection(const CForwardConnection&) = delete;
    CForwardConnection& operator=(const CForwardConnection&) = delete;

    // Connects (see CTcpSocket::Connect) and, over TLS, makes the handshake within 5 s, the
    // collector's certificate checked. False with the reason (one line).
    bool Connect(const CWakeSignal& wake, std::string& failure);
    bool IsOpen() const { return m_objSocket.IsOpen(); }

    std::ptrdiff_t Send(const char* data, std::size_t size, std::string& failure);
    CTcpSocket::Received Discard(std::string& failure);
    // Appends what the collector sent (the plaintext, over TLS) to `received`, without waiting.
    CTcpSocket::Received Receive(std::string& received, std::string& failure);
    unsigned Wait(unsigned events, int milliseconds, const CWakeSignal* wake);
    bool PeerEnded() { return m_objSocket.PeerEnded(); }
    bool Unacknowledged(std::uint64_t& queued);
    bool ShutdownSend();
    void Close(bool reset);

    static bool CountsUnacknowledged() { return CTcpSocket::CountsUnacknowledged(); }

private:
    bool Tls() const { return m_objConfig.UsesTls(); }
    bool Handshake(const CWakeSignal& wake, std::string& failure);
    // Sends ciphertext waiting in m_strOut; false with the reason when the socket failed.
    bool Flush(std::string& failure);
    // Takes what the collector sent and hands it to TLS.
    CTcpSocket::Received Pull(std::string& failure);
    // What TLS makes of what was pulled (the plaintext appended to `received` when given), its
    // answer queued for the next send.
    CTlsSession::Incoming ReadTls(std::string* received, std::string& failure);

    const ForwardConfig m_objConfig;
    CTcpSocket m_objSocket;
    CTlsSession m_objTls;
    std::string m_strOut;            // ciphertext not yet in the socket
    std::uint64_t m_nCipherMade = 0;  // ciphertext made in this connection, handshake included
    std::uint64_t m_nCipherSent = 0;  // of it, in the socket
    std::uint64_t m_nPlainTaken = 0;  // bytes Send took
    std::uint64_t m_nPlainAcked = 0;  // of them, in TLS records fully acknowledged
    std::deque<std::pair<std::uint64_t, std::uint64_t>> m_deqRecordEnds;  // ciphertext end, bytes taken
};

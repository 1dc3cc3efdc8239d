#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "channel/ForwardConfig.h"

// The TLS side of one connection to a collector, kept apart from the socket: ciphertext goes
// in through Feed and comes out through TakeOutgoing, so the caller keeps its own non-blocking
// socket, its waits and its count of unacknowledged bytes. TLS 1.2 at least; the collector's
// certificate must chain up to the CA file and carry the configured name (or address).
class CTlsSession
{
public:
    enum class Step
    {
        Done,
        NeedsMore,  // send what TakeOutgoing gives and feed what the collector answers
        Failed,     // the reason, one line, in `failure`
    };
    enum class Incoming
    {
        Nothing,  // no record (or only part of one) in what was fed
        Data,     // application data came (and was dropped, unless Read was given a text for it)
        Closed,   // the collector ended TLS in order
        Failed,
    };

    CTlsSession();
    ~CTlsSession();
    CTlsSession(const CTlsSession&) = delete;
    CTlsSession& operator=(const CTlsSession&) = delete;

    // Loads the CA file and the optional certificate and key for a connection to `config`.
    // False with the reason.
    bool Begin(const ForwardConfig& config, std::string& failure);
    // Goes on with the handshake after what was fed.
    Step Handshake(std::string& failure);
    // Encrypts up to `size` bytes; the count taken, or -1 with the reason.
    std::ptrdiff_t Write(const char* data, std::size_t size, std::string& failure);
    // Ciphertext the collector sent.
    void Feed(const char* data, std::size_t size);
    // Reads what the collector sent as records: appended to `received` when given, else dropped.
    Incoming Read(std::string& failure, std::string* received = nullptr);
    // Queues the end of TLS (a close_notify).
    void Shutdown();
    // Moves the ciphertext to send into `out` (appended); false when there is none.
    bool TakeOutgoing(std::string& out);
    // Forgets the connection; Begin starts a new one.
    void End();
    // Frees what TLS keeps for the calling thread (its error queue, its random generators); a
    // thread that used sessions calls it last. Linked statically into a Windows DLL, OpenSSL
    // does not see threads end by itself, and each forwarder has a thread of its own.
    static void ThreadEnds();

private:
    // After a handshake that sent no certificate to a collector that asked for one.
    Step AwaitVerdict(std::string& failure);

    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

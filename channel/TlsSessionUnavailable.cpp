// The TLS session of a build without OpenSSL: every connection over TLS is refused, so that
// "tls" never falls back to clear text.
#include "channel/TlsSession.h"

struct CTlsSession::Impl
{
};

CTlsSession::CTlsSession() : m_pImpl(std::make_unique<Impl>()) {}

CTlsSession::~CTlsSession() = default;

bool CTlsSession::Available()
{
    return false;
}

bool CTlsSession::Begin(const ForwardConfig&, std::string& failure)
{
    failure = "this build has no TLS";
    return false;
}

CTlsSession::Step CTlsSession::Handshake(std::string& failure)
{
    failure = "this build has no TLS";
    return Step::Failed;
}

std::ptrdiff_t CTlsSession::Write(const char*, std::size_t, std::string& failure)
{
    failure = "this build has no TLS";
    return -1;
}

void CTlsSession::Feed(const char*, std::size_t) {}

CTlsSession::Incoming CTlsSession::Read(std::string& failure, std::string*)
{
    failure = "this build has no TLS";
    return Incoming::Failed;
}

void CTlsSession::Shutdown() {}

bool CTlsSession::TakeOutgoing(std::string&)
{
    return false;
}

void CTlsSession::End() {}

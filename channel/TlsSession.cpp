#include "channel/TlsSession.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

// The first error OpenSSL queued on this thread, as one line; the queue is emptied.
std::string OpenSslError(const char* fallback)
{
    const unsigned long code = ::ERR_get_error();
    ::ERR_clear_error();
    // An empty queue means OpenSSL recorded no reason, as when the other side simply ends the
    // session; the caller's own words then stand in.
    if (code == 0)
        return fallback;
    char text[256] = {};
    ::ERR_error_string_n(code, text, sizeof text);
    return text;
}

// TLS 1.3 ends the handshake on this side before the collector has looked at the answer to its
// certificate request: a collector that asked for a certificate we do not have may still refuse,
// and says so (or sends a session ticket) within a round trip.
constexpr auto kVerdictWait = std::chrono::seconds(2);
constexpr const char* kNoCertificate = "the collector wants a client certificate and none is configured (certFile, keyFile): ";

bool IsNumericAddress(const std::string& name)
{
    ASN1_OCTET_STRING* address = ::a2i_IPADDRESS(name.c_str());
    if (address == nullptr)
        return false;
    ::ASN1_OCTET_STRING_free(address);
    return true;
}

}  // namespace

struct CTlsSession::Impl
{
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    BIO* incoming = nullptr;  // owned by ssl once attached
    BIO* outgoing = nullptr;
    bool attached = false;
    std::string name;
    bool certificateAsked = false;  // and none to give
    bool ticketSeen = false;
    bool awaitingVerdict = false;
    std::chrono::steady_clock::time_point verdictBy;

    ~Impl() { Reset(); }
    void Reset()
    {
        if (ssl != nullptr)
            ::SSL_free(ssl);
        if (!attached)
        {
            if (incoming != nullptr)
                ::BIO_free(incoming);
            if (outgoing != nullptr)
                ::BIO_free(outgoing);
        }
        attached = false;
        certificateAsked = ticketSeen = awaitingVerdict = false;
        if (context != nullptr)
            ::SSL_CTX_free(context);
        ssl = nullptr;
        incoming = outgoing = nullptr;
        context = nullptr;
    }
};

CTlsSession::CTlsSession() : m_pImpl(std::make_unique<Impl>()) {}

CTlsSession::~CTlsSession() = default;

bool CTlsSession::Begin(const ForwardConfig& config, std::string& failure)
{
    End();
    ::ERR_clear_error();
    Impl& tls = *m_pImpl;
    tls.context = ::SSL_CTX_new(::TLS_client_method());
    if (tls.context == nullptr)
    {
        failure = "cannot set up TLS: " + OpenSslError("no context");
        return false;
    }
    ::SSL_CTX_set_min_proto_version(tls.context, TLS1_2_VERSION);
    ::SSL_CTX_set_verify(tls.context, SSL_VERIFY_PEER, nullptr);
    // Called only when the collector asks for a certificate and none is configured: none is sent.
    ::SSL_CTX_set_client_cert_cb(tls.context, [](SSL* ssl, X509**, EVP_PKEY**) {
        static_cast<Impl*>(SSL_get_app_data(ssl))->certificateAsked = true;
        return 0;
    });
    // A session ticket is the collector's word that it took the handshake; the session is not kept.
    ::SSL_CTX_set_session_cache_mode(tls.context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    ::SSL_CTX_sess_set_new_cb(tls.context, [](SSL* ssl, SSL_SESSION*) {
        static_cast<Impl*>(SSL_get_app_data(ssl))->ticketSeen = true;
        return 0;
    });
    if (::SSL_CTX_load_verify_locations(tls.context, config.tls.caFile.c_str(), nullptr) != 1)
    {
        failure = "cannot read the CA file " + config.tls.caFile + ": " + OpenSslError("not read");
        End();
        return false;
    }
    if (!config.tls.certFile.empty())
    {
        if (::SSL_CTX_use_certificate_chain_file(tls.context, config.tls.certFile.c_str()) != 1)
        {
            failure = "cannot read the certificate " + config.tls.certFile + ": " + OpenSslError("not read");
            End();
            return false;
        }
        if (::SSL_CTX_use_PrivateKey_file(tls.context, config.tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            ::SSL_CTX_check_private_key(tls.context) != 1)
        {
            failure = "cannot use the key " + config.tls.keyFile + ": " + OpenSslError("not read");
            End();
            return false;
        }
    }
    tls.ssl = ::SSL_new(tls.context);
    tls.incoming = ::BIO_new(::BIO_s_mem());
    tls.outgoing = ::BIO_new(::BIO_s_mem());
    if (tls.ssl == nullptr || tls.incoming == nullptr || tls.outgoing == nullptr)
    {
        failure = "cannot set up TLS: " + OpenSslError("out of memory");
        End();
        return false;
    }
    // An empty memory buffer means "nothing yet", not an end of stream.
    BIO_set_mem_eof_return(tls.incoming, -1);
    ::SSL_set_bio(tls.ssl, tls.incoming, tls.outgoing);
    tls.attached = true;
    SSL_set_app_data(tls.ssl, &tls);
    tls.name = config.VerifiedName();
    X509_VERIFY_PARAM* verify = ::SSL_get0_param(tls.ssl);
    const bool named = IsNumericAddress(tls.name) ? ::X509_VERIFY_PARAM_set1_ip_asc(verify, tls.name.c_str()) == 1
                                                  : ::SSL_set1_host(tls.ssl, tls.name.c_str()) == 1 &&
                                                        ::SSL_set_tlsext_host_name(tls.ssl, tls.name.c_str()) == 1;
    if (!named)
    {
        failure = "cannot check for the name " + tls.name + ": " + OpenSslError("not a usable name");
        End();
        return false;
    }
    ::SSL_set_connect_state(tls.ssl);
    return true;
}

CTlsSession::Step CTlsSession::Handshake(std::string& failure)
{
    Impl& tls = *m_pImpl;
    ::ERR_clear_error();
    const int result = ::SSL_do_handshake(tls.ssl);
    if (result == 1)
        return tls.certificateAsked && ::SSL_version(tls.ssl) >= TLS1_3_VERSION ? AwaitVerdict(failure) : Step::Done;
    const int error = ::SSL_get_error(tls.ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return Step::NeedsMore;
    const long verified = ::SSL_get_verify_result(tls.ssl);
    if (verified != X509_V_OK)
        failure = "the collector's certificate is refused (expected name " + tls.name + "): " +
                  ::X509_verify_cert_error_string(verified);
    else
        failure = std::string("TLS handshake failed: ") + (tls.certificateAsked ? kNoCertificate : "") +
                  OpenSslError("the collector ended it");
    ::ERR_clear_error();
    return Step::Failed;
}

CTlsSession::Step CTlsSession::AwaitVerdict(std::string& failure)
{
    Impl& tls = *m_pImpl;
    const auto now = std::chrono::steady_clock::now();
    if (!tls.awaitingVerdict)
    {
        tls.awaitingVerdict = true;
        tls.verdictBy = now + kVerdictWait;
    }
    char scratch[256];
    ::ERR_clear_error();
    const int got = ::SSL_read(tls.ssl, scratch, sizeof scratch);
    const int error = got > 0 ? SSL_ERROR_NONE : ::SSL_get_error(tls.ssl, got);
    if (error == SSL_ERROR_NONE || tls.ticketSeen)
        return Step::Done;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return now >= tls.verdictBy ? Step::Done : Step::NeedsMore;
    failure = std::string("TLS handshake failed: ") + kNoCertificate + OpenSslError("the collector ended TLS");
    ::ERR_clear_error();
    return Step::Failed;
}

std::ptrdiff_t CTlsSession::Write(const char* data, std::size_t size, std::string& failure)
{
    ::ERR_clear_error();
    // SSL_write takes an int, so a larger block is cut and the caller must go on from the count
    // returned.
    const int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    const int written = ::SSL_write(m_pImpl->ssl, data, length);
    if (written > 0)
        return written;
    failure = "TLS write failed: " + OpenSslError("the session is over");
    return -1;
}

void CTlsSession::Feed(const char* data, std::size_t size)
{
    if (size > 0)
        ::BIO_write(m_pImpl->incoming, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
}

CTlsSession::Incoming CTlsSession::Read(std::string& failure, std::string* received)
{
    Impl& tls = *m_pImpl;
    char scratch[4096];
    Incoming seen = Incoming::Nothing;
    for (;;)
    {
        ::ERR_clear_error();
        const int got = ::SSL_read(tls.ssl, scratch, sizeof scratch);
        if (got > 0)
        {
            if (received != nullptr)
                received->append(scratch, static_cast<std::size_t>(got));
            seen = Incoming::Data;
            continue;
        }
        switch (::SSL_get_error(tls.ssl, got))
        {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return seen;
        case SSL_ERROR_ZERO_RETURN:
            return Incoming::Closed;
        default:
            failure = "TLS read failed: " + OpenSslError("the session broke");
            return Incoming::Failed;
        }
    }
}

void CTlsSession::Shutdown()
{
    ::ERR_clear_error();
    ::SSL_shutdown(m_pImpl->ssl);
    ::ERR_clear_error();
}

bool CTlsSession::TakeOutgoing(std::string& out)
{
    if (m_pImpl->outgoing == nullptr)
        return false;
    char* data = nullptr;
    const long pending = BIO_get_mem_data(m_pImpl->outgoing, &data);
    if (pending <= 0)
        return false;
    // `data` points into the buffer itself, so the bytes are copied out before the reset empties
    // it; otherwise they would be sent twice or lost.
    out.append(data, static_cast<std::size_t>(pending));
    (void)BIO_reset(m_pImpl->outgoing);
    return true;
}

void CTlsSession::End()
{
    m_pImpl->Reset();
}

void CTlsSession::ThreadEnds()
{
    ::OPENSSL_thread_stop();
}

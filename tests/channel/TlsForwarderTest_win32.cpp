// Forwarding over TLS on Windows, against a small TLS collector inside the test (OpenSSL over
// memory buffers on a loopback socket, so that it also keeps every byte that came over the
// wire). The certificates are made by the test through the OpenSSL API: a CA, a collector's
// certificate for a name, one for another name, an expired one, one of another CA, and a
// certificate for this side (mutual TLS).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <json/json.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/channel/ChannelTestSystem.h"
#include "tests/channel/LoadedChannel.h"
#include "tests/channel/TavrixChannelFixture.h"
#include "support/TestSystem.h"

using namespace tavrixtest;

namespace {

constexpr const char* kName = "collector.test";
constexpr long kDay = 24 * 60 * 60;

struct KeyFree
{
    void operator()(EVP_PKEY* key) const { ::EVP_PKEY_free(key); }
};
struct CertFree
{
    void operator()(X509* cert) const { ::X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

std::string OpenSslFailure(const std::string& what)
{
    const unsigned long code = ::ERR_get_error();
    char text[256] = {};
    ::ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

Key NewKey()
{
    Key key(::EVP_EC_gen("P-256"));
    if (!key)
        throw std::runtime_error(OpenSslFailure("no key"));
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = ::X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr || ::X509_add_ext(cert, extension, -1) != 1)
        throw std::runtime_error(OpenSslFailure("no extension " + value));
    ::X509_EXTENSION_free(extension);
}

// A certificate for `commonName` valid from `from` to `to` seconds from now, signed by
// `issuer` (itself when null); `altNames` as in the subjectAltName extension, none when empty.
Cert NewCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long from, long to,
             bool ca, const std::string& altNames)
{
    static long serial = 1;
    Cert cert(::X509_new());
    ::X509_set_version(cert.get(), 2);
    ::ASN1_INTEGER_set(::X509_get_serialNumber(cert.get()), serial++);
    ::X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
    ::X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
    ::X509_set_pubkey(cert.get(), key);
    X509_NAME* subject = ::X509_get_subject_name(cert.get());
    ::X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                 -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    ::X509_set_issuer_name(cert.get(), ::X509_get_subject_name(signer));
    AddExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (!altNames.empty())
        AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    if (::X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, ::EVP_sha256()) <= 0)
        throw std::runtime_error(OpenSslFailure("not signed"));
    return cert;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key)
{
    BIO* file = ::BIO_new_file(path.c_str(), "w");
    if (file == nullptr)
        throw std::runtime_error(OpenSslFailure("cannot write " + path));
    const bool written = (cert == nullptr || ::PEM_write_bio_X509(file, cert) == 1) &&
                         (key == nullptr || ::PEM_write_bio_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    ::BIO_free(file);
    if (!written)
        throw std::runtime_error(OpenSslFailure("cannot write " + path));
}

// Every certificate the tests use, made once for the whole program.
struct Certificates
{
    Key caKey = NewKey();
    Cert ca = NewCert("Harvex test CA", caKey.get(), nullptr, nullptr, -kDay, 30 * kDay, true, "");
    Key otherCaKey = NewKey();
    Cert otherCa = NewCert("Another CA", otherCaKey.get(), nullptr, nullptr, -kDay, 30 * kDay, true, "");

    Key serverKey = NewKey();
    Cert server = NewCert(kName, serverKey.get(), ca.get(), caKey.get(), -kDay, 30 * kDay, false,
                          std::string("DNS:") + kName);
    Cert otherName = NewCert("other.test", serverKey.get(), ca.get(), caKey.get(), -kDay, 30 * kDay, false,
                             "DNS:other.test,IP:127.0.0.1");
    Cert expired = NewCert(kName, serverKey.get(), ca.get(), caKey.get(), -30 * kDay, -kDay, false,
                           std::string("DNS:") + kName);
    Cert otherCaServer = NewCert(kName, serverKey.get(), otherCa.get(), otherCaKey.get(), -kDay, 30 * kDay, false,
                                 std::string("DNS:") + kName);

    Key clientKey = NewKey();
    Cert client = NewCert("harvex endpoint", clientKey.get(), ca.get(), caKey.get(), -kDay, 30 * kDay, false, "");

    static const Certificates& Get()
    {
        static const Certificates certificates;
        return certificates;
    }
};

// What one connection brought.
struct Connection
{
    std::string wire;  // every byte received, as it came
    std::string plain;
    bool handshaken = false;
    bool endedInOrder = false;  // our close_notify answered the channel's
};

// A TLS collector on a loopback port, one connection at a time; it answers the channel's end of
// TLS with its own and closes, which is what confirms the records on Windows.
class CTlsCollector
{
public:
    // It asks for a client certificate of `clientCa` when given, and speaks TLS up to
    // `maxVersion` (0: the newest).
    CTlsCollector(X509* cert, EVP_PKEY* key, X509* clientCa, int maxVersion = 0)
        : m_context(NewContext(cert, key, clientCa, maxVersion))
    {
        if (!m_server.Listening())
            throw std::runtime_error("no listening socket");
    }

    int Port() const { return m_server.Port(); }
    std::vector<Connection> Connections() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections;
    }
    // The records of the connections that ended in order, in order.
    std::vector<std::string> Records() const
    {
        std::vector<std::string> records;
        for (const Connection& connection : Connections())
            if (connection.endedInOrder)
            {
                std::string plain = connection.plain;
                for (const std::string& record : TakeSyslogRecords(plain))
                    records.push_back(record);
            }
        return records;
    }
    bool AnyHandshake() const
    {
        for (const Connection& connection : Connections())
            if (connection.handshaken)
                return true;
        return false;
    }
    std::size_t WireBytes() const
    {
        std::size_t bytes = 0;
        for (const Connection& connection : Connections())
            bytes += connection.wire.size();
        return bytes;
    }
    bool WireContains(const std::string& text) const
    {
        for (const Connection& connection : Connections())
            if (connection.wire.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    struct ContextFree
    {
        void operator()(SSL_CTX* context) const { ::SSL_CTX_free(context); }
    };
    using Context = std::unique_ptr<SSL_CTX, ContextFree>;

    static Context NewContext(X509* cert, EVP_PKEY* key, X509* clientCa, int maxVersion)
    {
        Context context(::SSL_CTX_new(::TLS_server_method()));
        if (!context || ::SSL_CTX_use_certificate(context.get(), cert) != 1 ||
            ::SSL_CTX_use_PrivateKey(context.get(), key) != 1 ||
            ::SSL_CTX_set_max_proto_version(context.get(), maxVersion) != 1)
            throw std::runtime_error(OpenSslFailure("no server context"));
        if (clientCa != nullptr)
        {
            ::X509_STORE_add_cert(::SSL_CTX_get_cert_store(context.get()), clientCa);
            ::SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        return context;
    }

    void Serve(CLoopbackServer::Socket socket)
    {
        Connection connection = Talk(static_cast<SOCKET>(socket));
        ::closesocket(static_cast<SOCKET>(socket));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.push_back(std::move(connection));
    }

    static void SendAll(SOCKET socket, BIO* outgoing)
    {
        char* data = nullptr;
        const long pending = BIO_get_mem_data(outgoing, &data);
        for (long sent = 0; sent < pending;)
        {
            const int now = ::send(socket, data + sent, static_cast<int>(pending - sent), 0);
            if (now <= 0)
                break;
            sent += now;
        }
        (void)BIO_reset(outgoing);
    }

    Connection Talk(SOCKET socket)
    {
        Connection connection;
        SSL* ssl = ::SSL_new(m_context.get());
        BIO* incoming = ::BIO_new(::BIO_s_mem());
        BIO* outgoing = ::BIO_new(::BIO_s_mem());
        BIO_set_mem_eof_return(incoming, -1);
        ::SSL_set_bio(ssl, incoming, outgoing);
        ::SSL_set_accept_state(ssl);
        bool over = false;
        while (!m_server.Stopping() && !over)
        {
            if (!connection.handshaken)
            {
                const int result = ::SSL_do_handshake(ssl);
                const int error = ::SSL_get_error(ssl, result);
                if (result == 1)
                    connection.handshaken = true;
                else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                    over = true;  // the alert, if any, goes out below
            }
            while (connection.handshaken && !over)
            {
                char plain[4096];
                const int got = ::SSL_read(ssl, plain, sizeof plain);
                if (got > 0)
                {
                    connection.plain.append(plain, static_cast<std::size_t>(got));
                    continue;
                }
                const int error = ::SSL_get_error(ssl, got);
                if (error == SSL_ERROR_ZERO_RETURN)
                {
                    ::SSL_shutdown(ssl);
                    connection.endedInOrder = true;
                    over = true;
                }
                else if (error != SSL_ERROR_WANT_READ)
                    over = true;
                break;
            }
            ::ERR_clear_error();
            SendAll(socket, outgoing);
            if (over || !CLoopbackServer::Readable(static_cast<CLoopbackServer::Socket>(socket)))
                continue;
            char buffer[4096];
            const int got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            connection.wire.append(buffer, static_cast<std::size_t>(got));
            ::BIO_write(incoming, buffer, got);
        }
        ::SSL_free(ssl);
        return connection;
    }

    Context m_context;
    mutable std::mutex m_mutex;
    std::vector<Connection> m_connections;
    // Last: its thread serves with everything above, and is joined before any of it goes.
    CLoopbackServer m_server{[this](CLoopbackServer::Socket socket) { Serve(socket); }};
};

class WindowsTlsForwarderTest : public TavrixChannelTest
{
protected:
    // Writes `cert` and `key` (either may be null) to a PEM file in the host directory; its path.
    std::string Pem(const std::string& name, X509* cert, EVP_PKEY* key)
    {
        MakeDirectories(m_host.file("pki"));
        const std::string path = m_host.file("pki/" + name);
        WritePem(path, cert, key);
        return path;
    }
    // tavrix.json for TLS to the collector, the CA file `caFile`, the client's files when given.
    void ForwardOverTls(const CTlsCollector& collector, const std::string& caFile, const std::string& certFile = "",
                        const std::string& keyFile = "")
    {
        Json::Value root;
        Json::Value& forward = root["forward"];
        forward["host"] = "127.0.0.1";
        forward["port"] = collector.Port();
        forward["protocol"] = "tls";
        forward["tls"]["caFile"] = caFile;
        forward["tls"]["name"] = kName;
        if (!certFile.empty())
        {
            forward["tls"]["certFile"] = certFile;
            forward["tls"]["keyFile"] = keyFile;
        }
        MakeDirectories(Home());
        WriteFile(HomeFile("tavrix.json"), Json::FastWriter().write(root));
    }
    void WriteRecords(int from, int to)
    {
        for (const std::string& record : Expected(from, to))
            ASSERT_EQ(m_write(record.data(), static_cast<std::int32_t>(record.size())), 1);
    }
    static std::vector<std::string> Expected(int from, int to) { return NumberedRecords("secret record|", from, to); }
    std::uint64_t Forwarded() const { return SavedForwardedOffset(HomeFile("out/records.log")).value_or(0); }
    std::uint64_t RecordsSize() const { return ReadRecords(HomeFile("out/records.log")).size(); }
};

}  // namespace

// Records go out whole and in order, each once, over two connections; none of their text is on
// the wire, and they count as forwarded once the collector has ended TLS in order after them.
TEST_F(WindowsTlsForwarderTest, ForwardsRecordsWholeAndInOrderOverTls)
{
    const Certificates& pki = Certificates::Get();
    CTlsCollector collector(pki.server.get(), pki.serverKey.get(), nullptr);
    ForwardOverTls(collector, Pem("ca.pem", pki.ca.get(), nullptr));
    ASSERT_NO_FATAL_FAILURE(Start());
    WriteRecords(0, 40);
    ASSERT_TRUE(WaitFor([&] { return collector.Records().size() >= 40; }, 20s))
        << collector.Records().size() << "\n" << ReadFile(HomeFile("channel.log"));
    ASSERT_TRUE(WaitFor([&] { return Forwarded() == RecordsSize(); }, 10s)) << Forwarded() << " of " << RecordsSize();

    WriteRecords(40, 50);
    ASSERT_TRUE(WaitFor([&] { return Forwarded() == RecordsSize() && collector.Records().size() >= 50; }, 20s))
        << Forwarded() << " of " << RecordsSize() << "\n" << ReadFile(HomeFile("channel.log"));
    EXPECT_EQ(collector.Records(), Expected(0, 50));
    EXPECT_GE(collector.Connections().size(), 2u);
    EXPECT_GT(collector.WireBytes(), 0u);
    EXPECT_FALSE(collector.WireContains("secret record")) << "records went out in clear text";
    EXPECT_EQ(LogLinesWith("cannot connect"), 0u) << ReadFile(HomeFile("channel.log"));
}

// Mutual TLS: a collector that asks for this side's certificate gets it and takes the records.
TEST_F(WindowsTlsForwarderTest, GivesItsCertificateToACollectorThatAsksForOne)
{
    const Certificates& pki = Certificates::Get();
    CTlsCollector collector(pki.server.get(), pki.serverKey.get(), pki.ca.get());
    ForwardOverTls(collector, Pem("ca.pem", pki.ca.get(), nullptr), Pem("client.pem", pki.client.get(), nullptr),
                   Pem("client.key", nullptr, pki.clientKey.get()));
    ASSERT_NO_FATAL_FAILURE(Start());
    WriteRecords(0, 10);
    ASSERT_TRUE(WaitFor([&] { return Forwarded() == RecordsSize() && collector.Records().size() >= 10; }, 20s))
        << Forwarded() << " of " << RecordsSize() << "\n" << ReadFile(HomeFile("channel.log"));
    EXPECT_EQ(collector.Records(), Expected(0, 10));
    EXPECT_FALSE(collector.WireContains("secret record"));
}

// Each refusal leaves one line that says why; nothing is taken, nothing is sent in clear text
// and nothing counts as forwarded.
TEST_F(WindowsTlsForwarderTest, RefusesWhatItCannotTrustWithOneClearLine)
{
    const Certificates& pki = Certificates::Get();
    struct Row
    {
        const char* name;
        X509* serverCert;
        X509* askedClientCa;  // the collector wants a certificate of this CA from us
        X509* ourCa;
        std::string logged;  // in the one line channel.log has for it
        int maxVersion = 0;  // of the collector
    };
    const std::string refused = std::string("certificate is refused (expected name ") + kName + "): ";
    const std::vector<Row> rows = {
        {"a CA that did not sign the collector's certificate", pki.otherCaServer.get(), nullptr, pki.ca.get(),
         refused + "unable to get local issuer certificate"},
        {"a certificate for another name", pki.otherName.get(), nullptr, pki.ca.get(), refused + "hostname mismatch"},
        {"an expired certificate", pki.expired.get(), nullptr, pki.ca.get(), refused + "certificate has expired"},
        {"a collector that wants a client certificate", pki.server.get(), pki.ca.get(), pki.ca.get(),
         "the collector wants a client certificate and none is configured"},
        {"a TLS 1.2 collector that wants a client certificate", pki.server.get(), pki.ca.get(), pki.ca.get(),
         "the collector wants a client certificate and none is configured", TLS1_2_VERSION},
        {"an expired certificate over TLS 1.2", pki.expired.get(), nullptr, pki.ca.get(),
         refused + "certificate has expired", TLS1_2_VERSION},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        CTlsCollector collector(row.serverCert, pki.serverKey.get(), row.askedClientCa, row.maxVersion);
        ForwardOverTls(collector, Pem("ca" + std::to_string(&row - rows.data()) + ".pem", row.ourCa, nullptr));
        ASSERT_NO_FATAL_FAILURE(Start());
        WriteRecords(0, 5);
        ASSERT_TRUE(WaitFor([&] { return LogLinesWith(row.logged) > 0; }, 20s)) << ReadFile(HomeFile("channel.log"));
        // Further attempts fail the same way and are not logged again.
        ASSERT_TRUE(WaitFor([&] { return collector.Connections().size() >= 2; }, 20s));
        ASSERT_NO_FATAL_FAILURE(Unload());
        EXPECT_EQ(LogLinesWith(row.logged), 1u) << ReadFile(HomeFile("channel.log"));
        EXPECT_EQ(LogLinesWith("connected to"), 0u) << ReadFile(HomeFile("channel.log"));
        EXPECT_GT(collector.WireBytes(), 0u);
        EXPECT_FALSE(collector.WireContains("secret record")) << "records went out in clear text";
        EXPECT_TRUE(collector.Records().empty());
        EXPECT_EQ(Forwarded(), 0u);
        RemoveAll(Home());
    }
}

// TLS connections, and forwarders replaced by a change of tavrix.json, leave no handle behind:
// no socket, event, thread or certificate store per connection or per forwarder. Each load of
// the library into this process leaves a few handles of its own, TLS or not, so a load that
// made one connection is the measure for a load that made many and replaced its forwarder often.
TEST_F(WindowsTlsForwarderTest, ConnectionsAndReloadsLeaveNoHandleBehind)
{
    const Certificates& pki = Certificates::Get();
    CTlsCollector collector(pki.server.get(), pki.serverKey.get(), nullptr);
    const std::string caFiles[] = {Pem("ca.pem", pki.ca.get(), nullptr), Pem("ca-again.pem", pki.ca.get(), nullptr)};
    const long self = static_cast<long>(::GetCurrentProcessId());
    int record = 0;
    // Loads the library, forwards over `reloads` + 1 forwarders one after the other and
    // unloads it; the handles it left.
    const auto leftBy = [&](int reloads) {
        const int before = ProcessDescriptorCount(self);
        const std::size_t changes = LogLinesWith("changed: forwarding to");
        ForwardOverTls(collector, caFiles[0]);
        Start();
        for (int round = 0; round <= reloads; ++round)
        {
            if (round > 0)
            {
                ForwardOverTls(collector, caFiles[round % 2]);
                EXPECT_TRUE(WaitFor([&] { return LogLinesWith("changed: forwarding to") == changes + round; }, 10s))
                    << ReadFile(HomeFile("channel.log"));
            }
            WriteRecords(record, record + 5);
            record += 5;
            EXPECT_TRUE(WaitFor([&] { return Forwarded() == RecordsSize(); }, 20s)) << ReadFile(HomeFile("channel.log"));
        }
        Unload();
        return ProcessDescriptorCount(self) - before;
    };
    // The first load also sets up what a process sets up once (its sockets' layer).
    leftBy(0);
    const int one = leftBy(0);
    const std::size_t connections = collector.Connections().size();
    const int many = leftBy(10);
    EXPECT_GE(collector.Connections().size(), connections + 11);
    EXPECT_LE(many, one) << "one forwarder left " << one << " handles, eleven in turn " << many;
    EXPECT_TRUE(WaitFor([&] { return collector.Records().size() == static_cast<std::size_t>(record); }, 10s));
    EXPECT_EQ(collector.Records(), Expected(0, record));
}

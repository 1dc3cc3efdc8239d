// Forwarding over TLS to a real rsyslog (imtcp with its OpenSSL driver), started by each test
// on a free loopback port with its own configuration, pid file and work directory, and stopped
// by its process id; the certificates are made by the test with the openssl command. POSIX by
// nature: rsyslog is started and signalled with fork and kill.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "channel/LoadedChannel.h"
#include "channel/RsyslogPeer.h"
#include "support/TestSupport.h"

using namespace testsupport;
using namespace tavrixtest;
using namespace std::chrono_literals;

namespace {

constexpr auto kArrivalTimeout = 60s;

class TlsForwarderTest : public LoadedChannelTest
{
protected:
    void SetUp() override
    {
        if (!CRsyslogPeer::Installed())
            GTEST_SKIP() << "rsyslogd is not installed; scripts/deps.sh installs the rsyslog packages";
        std::string failure;
        ASSERT_TRUE(m_certificates.Make(failure)) << failure;
    }

    // tavrix.json for TLS to 127.0.0.1:`port`; `tls` are the members of "tls".
    void ForwardOverTls(std::uint16_t port, const std::string& tls)
    {
        MakeDirectories(HostFile("tavrix"));
        // Written aside and renamed, as an editor would, so that the watch never sees half of it.
        WriteFile(HomeFile("tavrix.json.new"), R"({"forward": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
                                                  R"(, "protocol": "tls", "tls": {)" + tls + "}}}");
        ASSERT_EQ(::rename(HomeFile("tavrix.json.new").c_str(), HomeFile("tavrix.json").c_str()), 0);
    }
    std::string Ca(const std::string& name) const { return R"("caFile": ")" + m_certificates.Path(name) + "\""; }
    std::string ClientPair() const
    {
        return R"(, "certFile": ")" + m_certificates.Path("client.pem") + R"(", "keyFile": ")" +
               m_certificates.Path("client.key") + "\"";
    }

    void WriteBatch(const std::string& batch, int count)
    {
        for (int n = 0; n < count; ++n)
            ASSERT_NO_FATAL_FAILURE(Write("tls|" + batch + "|" + std::to_string(n) + "|" + std::string(10 + n % 200, 'x')));
    }
    bool WaitForLog(const std::string& text) const
    {
        return WaitFor([&] { return LogLinesWith(text) > 0; }, kArrivalTimeout);
    }

    TempDir m_certificateDir;
    TempDir m_collectorDir;
    CCertificates m_certificates{m_certificateDir.path()};
    CRsyslogPeer m_collector{m_collectorDir.path(), m_certificates};
};

}  // namespace

// Each refusal leaves one line that says why, the records stay in records.log (the offset does
// not move) and nothing reaches the collector, in clear text or otherwise.
TEST_F(TlsForwarderTest, RefusesACollectorItCannotTrustWithOneClearLine)
{
    struct Row
    {
        const char* name;
        CRsyslogPeer::Settings collector;
        std::string tls;     // our "tls" members, with CA_FILE standing for the right CA file
        std::string logged;  // in the one line channel.log has for it
    };
    const std::vector<Row> rows = {
        {"a CA that did not sign the collector's certificate", {CRsyslogPeer::Input::TcpTls, "server", false}, Ca("otherca.pem"),
         "certificate is refused (expected name 127.0.0.1): self-signed certificate in certificate chain"},
        {"a certificate for another name", {CRsyslogPeer::Input::TcpTls, "other", false}, Ca("ca.pem") + R"(, "name": "localhost")",
         "certificate is refused (expected name localhost): hostname mismatch"},
        {"a certificate for another address", {CRsyslogPeer::Input::TcpTls, "other", false}, Ca("ca.pem"),
         "certificate is refused (expected name 127.0.0.1): IP address mismatch"},
        {"an expired certificate", {CRsyslogPeer::Input::TcpTls, "expired", false}, Ca("ca.pem"),
         "certificate is refused (expected name 127.0.0.1): certificate has expired"},
        {"a collector that speaks clear text", {CRsyslogPeer::Input::Tcp, "", false}, Ca("ca.pem"), "TLS handshake"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        m_strHost = m_host.file(std::to_string(&row - rows.data()));
        const std::uint16_t port = FreeLoopbackPort();
        ASSERT_NO_FATAL_FAILURE(m_collector.Start(port, row.collector));
        ASSERT_NO_FATAL_FAILURE(ForwardOverTls(port, row.tls));
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(WriteBatch(row.name, 5));
        ASSERT_TRUE(WaitForLog(row.logged)) << ReadFile(HomeFile("channel.log"));
        EXPECT_EQ(LogLinesWith("cannot connect"), 1u) << ReadFile(HomeFile("channel.log"));
        EXPECT_EQ(LogLinesWith("connected to"), 0u) << ReadFile(HomeFile("channel.log"));
        Unload();
        EXPECT_TRUE(m_collector.Received().empty()) << ReadFile(m_collector.ReceivedPath());
        EXPECT_FALSE(SavedOffset().has_value() && *SavedOffset() > 0) << "refused, yet counted as taken";
        m_collector.Stop();
    }
}

// Mutual TLS, and tavrix.json followed while the host runs: a wrong CA file is refused, the
// fixed file is applied without a restart and everything written meanwhile arrives once, in
// order; a broken edit keeps the forwarding going; removing "forward" stops it.
TEST_F(TlsForwarderTest, FollowsTavrixJsonAndDeliversWithAClientCertificate)
{
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_NO_FATAL_FAILURE(m_collector.Start(port, {CRsyslogPeer::Input::TcpTls, "server", true}));
    ASSERT_NO_FATAL_FAILURE(ForwardOverTls(port, Ca("otherca.pem") + ClientPair()));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WriteBatch("refused", 50));
    ASSERT_TRUE(WaitForLog("self-signed certificate in certificate chain")) << ReadFile(HomeFile("channel.log"));

    ASSERT_NO_FATAL_FAILURE(ForwardOverTls(port, Ca("ca.pem") + ClientPair()));
    ASSERT_TRUE(WaitForLog("changed: forwarding to 127.0.0.1:" + std::to_string(port) + " over TLS stops"))
        << ReadFile(HomeFile("channel.log"));
    ASSERT_NO_FATAL_FAILURE(WriteBatch("trusted", 200));
    ASSERT_TRUE(WaitFor([&] { return m_collector.Received().size() >= m_vecWritten.size(); }, kArrivalTimeout))
        << m_collector.Received().size() << " of " << m_vecWritten.size() << "\n" << ReadFile(HomeFile("channel.log"))
        << m_collector.Output();

    // Half an edit: logged once, and records still go out.
    WriteFile(HomeFile("tavrix.json"), R"({"forward": {"host": "127.0.0.1", "port": )");
    ASSERT_TRUE(WaitForLog("ignored, forwarding goes on to 127.0.0.1:" + std::to_string(port) + " over TLS"))
        << ReadFile(HomeFile("channel.log"));
    ASSERT_NO_FATAL_FAILURE(WriteBatch("after a broken edit", 20));
    ASSERT_TRUE(WaitFor([&] { return m_collector.Received().size() >= m_vecWritten.size(); }, kArrivalTimeout));
    EXPECT_EQ(m_collector.Received(), m_vecWritten) << "every record once, in order";
    EXPECT_EQ(LogLinesWith("ignored"), 1u);

    WriteFile(HomeFile("tavrix.json"), R"({"other": 1})");
    ASSERT_TRUE(WaitForLog("no longer names a collector: forwarding stops")) << ReadFile(HomeFile("channel.log"));
    Unload();
    EXPECT_EQ(SavedOffset(), std::optional<std::uint64_t>(ReadRecords(HomeFile("out/records.log")).size()))
        << "the stop in order saved the offset of all that was taken";
}

// Without a client certificate, a collector that asks for one takes nothing, and nothing counts
// as taken.
TEST_F(TlsForwarderTest, ACollectorThatWantsAClientCertificateTakesNothingWithoutOne)
{
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_NO_FATAL_FAILURE(m_collector.Start(port, {CRsyslogPeer::Input::TcpTls, "server", true}));
    ASSERT_NO_FATAL_FAILURE(ForwardOverTls(port, Ca("ca.pem")));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WriteBatch("no client certificate", 20));
    ASSERT_TRUE(WaitFor([&] { return LogLinesWith("cannot connect") + LogLinesWith("lost") > 0; }, kArrivalTimeout))
        << ReadFile(HomeFile("channel.log"));
    Unload();
    EXPECT_TRUE(m_collector.Received().empty());
    EXPECT_FALSE(SavedOffset().has_value() && *SavedOffset() > 0) << ReadFile(HomeFile("channel.log"));
}


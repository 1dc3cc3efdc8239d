// Forwarding over RELP to a real rsyslog (imrelp), started by each test on a free loopback port
// with its own configuration, pid file and work directory, and stopped or killed by its process
// id. POSIX by nature: rsyslog is started and signalled with fork and kill.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "channel/ChannelTestSystem.h"
#include "channel/LoadedChannel.h"
#include "channel/RelpSession.h"
#include "channel/RelpTestFrames.h"
#include "channel/RsyslogPeer.h"
#include "support/TestSupport.h"

using namespace testsupport;
using namespace tavrixtest;
using namespace relptest;
using namespace std::chrono_literals;

namespace {

// Reconnects back off to 5 s, and rsyslog takes a second or two to start.
constexpr auto kArrivalTimeout = 60s;
constexpr int kKills = 10;
// Each record of the kill test is its number and a body whose length the number fixes, so a
// line torn by a kill is told from a whole one.
constexpr char kFlowMark[] = "relp|";

std::string FlowRecord(int n)
{
    return kFlowMark + std::to_string(n) + "|" + std::string(20 + n % 61, static_cast<char>('a' + n % 26));
}

// The number of a whole flow record, or -1.
int FlowNumber(const std::string& text)
{
    if (text.compare(0, sizeof kFlowMark - 1, kFlowMark) != 0)
        return -1;
    const std::size_t bar = text.find('|', sizeof kFlowMark - 1);
    if (bar == std::string::npos || bar == sizeof kFlowMark - 1 || bar - (sizeof kFlowMark - 1) > 9)
        return -1;
    const std::string digits = text.substr(sizeof kFlowMark - 1, bar - (sizeof kFlowMark - 1));
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int n = std::stoi(digits);
    return text == FlowRecord(n) ? n : -1;
}

// The number of a flow record whose line a kill of the collector left torn (its start whole,
// the rest missing), or -1.
int TornFlowNumber(const std::string& text)
{
    for (int digits = 1; digits <= 9; ++digits)
    {
        const std::size_t bar = sizeof kFlowMark - 1 + static_cast<std::size_t>(digits);
        if (text.size() > bar && text[bar] == '|' && text.compare(0, sizeof kFlowMark - 1, kFlowMark) == 0 &&
            text.find_first_not_of("0123456789", sizeof kFlowMark - 1) == bar)
        {
            const int n = std::stoi(text.substr(sizeof kFlowMark - 1, static_cast<std::size_t>(digits)));
            const std::string whole = FlowRecord(n);
            return text.size() < whole.size() && whole.compare(0, text.size(), text) == 0 ? n : -1;
        }
    }
    return -1;
}

// A RELP server in the test. Its first connection answers the command named `hostileTo` ("open"
// or "syslog", the first one) with `hostile` ("TXNR" in it standing for the command's
// transaction number) and answers nothing more; later connections answer everything.
class CScriptedRelpCollector
{
public:
    CScriptedRelpCollector(std::string hostileTo, std::string hostile)
        : m_strHostileTo(std::move(hostileTo)), m_strHostile(std::move(hostile))
    {
        if (!m_server.Listening())
            throw std::runtime_error("no listening socket");
    }

    std::uint16_t Port() const { return static_cast<std::uint16_t>(m_server.Port()); }
    // The records each connection carried, in order.
    std::vector<std::vector<std::string>> Connections() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections;
    }

private:
    static void Send(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    void Serve(CLoopbackServer::Socket socket)
    {
        const int connection = static_cast<int>(socket);
        std::size_t index;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            index = m_connections.size();
            m_connections.emplace_back();
        }
        bool hostileSent = index > 0;
        std::string stream;
        for (bool open = true; open && !m_server.Stopping() && CLoopbackServer::ReceiveSome(socket, stream);)
        {
            RelpFrame frame;
            while (open && TakeRelpFrame(stream, frame))
            {
                if (frame.command == "syslog")
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_connections[index].push_back(RelpRecord(frame.data));
                }
                if (!hostileSent && frame.command == m_strHostileTo)
                {
                    std::string hostile = m_strHostile;
                    for (std::size_t at; (at = hostile.find("TXNR")) != std::string::npos;)
                        hostile.replace(at, 4, frame.txnr);
                    Send(connection, hostile);
                    hostileSent = true;
                }
                else if (index > 0 || frame.command == "open")
                    Send(connection, RelpAnswer(frame.txnr, frame.command == "open" ? RelpOpenAnswerData() : "200 OK"));
                open = frame.command != "close";
            }
        }
        ::close(connection);
    }

    const std::string m_strHostileTo;
    const std::string m_strHostile;
    mutable std::mutex m_mutex;
    std::vector<std::vector<std::string>> m_connections;
    CLoopbackServer m_server{[this](CLoopbackServer::Socket connection) { Serve(connection); }};
};

class RelpForwarderTest : public LoadedChannelTest
{
protected:
    void SetUp() override
    {
        if (!CRsyslogPeer::Installed())
            GTEST_SKIP() << "rsyslogd is not installed; scripts/deps.sh installs the rsyslog packages";
        if (::access("/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so", F_OK) != 0 &&
            ::access("/usr/lib/rsyslog/imrelp.so", F_OK) != 0)
            GTEST_SKIP() << "rsyslog's imrelp is not installed; scripts/deps.sh installs rsyslog-relp";
    }

    // tavrix.json for RELP to 127.0.0.1:`port`, with `extra` members of "forward".
    void ForwardOverRelp(std::uint16_t port, const std::string& extra = "")
    {
        MakeDirectories(HostFile("tavrix"));
        WriteFile(HomeFile("tavrix.json"), R"({"forward": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
                                               R"(, "protocol": "relp")" + extra + "}}");
    }

    bool AllForwarded() const { return SavedOffset() == ReadRecords(HomeFile("out/records.log")).size(); }
    bool WaitForReceived(std::size_t count) const
    {
        return WaitFor([&] { return m_collector.Received().size() >= count; }, kArrivalTimeout);
    }

    TempDir m_certificateDir;
    TempDir m_collectorDir;
    CCertificates m_certificates{m_certificateDir.path()};
    CRsyslogPeer m_collector{m_collectorDir.path(), m_certificates};
};

}  // namespace

// Whole and in order, the long ones included, across a stop of the collector in order; the
// offset is saved over all of it.
TEST_F(RelpForwarderTest, RecordsArriveWholeInOrderOnce)
{
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_NO_FATAL_FAILURE(m_collector.Start(port, {CRsyslogPeer::Input::Relp, "", false}));
    ForwardOverRelp(port);
    ASSERT_NO_FATAL_FAILURE(Start());
    for (int n = 0; n < 600; ++n)
    {
        // Now and then one longer than rsyslog's default 8 KiB, and bytes RELP must count, not scan.
        const std::size_t length = n % 97 == 0 ? 12000 : 1 + (n * 37) % 300;
        std::string body;
        for (std::size_t i = 0; body.size() < length; ++i)
            body += "a 7|b\t z"[i % 8];
        ASSERT_NO_FATAL_FAILURE(Write("relp|" + std::to_string(n) + "|" + body));
        if (n == 299)
        {
            ASSERT_TRUE(WaitForReceived(300)) << m_collector.Received().size() << "\n" << ChannelLog();
            m_collector.Stop();
            ASSERT_NO_FATAL_FAILURE(m_collector.Start(port, {CRsyslogPeer::Input::Relp, "", false}));
        }
    }
    ASSERT_TRUE(WaitForReceived(m_vecWritten.size())) << m_collector.Received().size() << "\n" << ChannelLog();
    ASSERT_TRUE(WaitFor([&] { return AllForwarded(); }, 10s)) << SavedOffset().value_or(0);
    // rsyslog writes a tab in a message as "#011".
    std::vector<std::string> expected = m_vecWritten;
    for (std::string& record : expected)
        for (std::size_t at; (at = record.find('\t')) != std::string::npos;)
            record.replace(at, 1, "#011");
    EXPECT_EQ(m_collector.Received(), expected);
    EXPECT_EQ(LogLinesWith("connected to 127.0.0.1:" + std::to_string(port) + " over RELP, forwarding from"), 2u)
        << ChannelLog();
}

// rsyslog killed while records flow, ten times at random moments, and started again on the same
// port: no record is lost, and a record comes twice only when the kill left its answer unsent,
// which is at most a window's worth per kill.
TEST_F(RelpForwarderTest, NoRecordIsLostAcrossTenKillsOfTheCollector)
{
    const unsigned seed = std::random_device{}();
    std::printf("RelpForwarderTest kill seed %u\n", seed);
    std::mt19937 random(seed);
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_NO_FATAL_FAILURE(m_collector.Start(port, {CRsyslogPeer::Input::Relp, "", false}));
    ForwardOverRelp(port);
    ASSERT_NO_FATAL_FAILURE(Start());

    CRecordFlow flow(m_write, FlowRecord, 50us);

    for (int kill = 0; kill < kKills; ++kill)
    {
        SCOPED_TRACE(kill);
        // Killed only once records are arriving on this connection, a random while after.
        const std::size_t before = m_collector.Received().size();
        ASSERT_TRUE(WaitForReceived(before + 200)) << ChannelLog() << m_collector.Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 700));
        m_collector.Kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        ASSERT_NO_FATAL_FAILURE(m_collector.Start(port, {CRsyslogPeer::Input::Relp, "", false}));
    }
    ASSERT_TRUE(WaitForReceived(m_collector.Received().size() + 200));
    flow.Stop();
    EXPECT_EQ(flow.Failures(), 0);
    ASSERT_TRUE(WaitFor([&] { return AllForwarded(); }, kArrivalTimeout)) << SavedOffset().value_or(0) << "\n"
                                                                          << ChannelLog();
    // Not fatal: a lost record is counted and shown below.
    EXPECT_TRUE(WaitFor([&] {
        std::size_t whole = 0;
        for (const std::string& line : m_collector.Received())
            whole += FlowNumber(line) >= 0 ? 1 : 0;
        return whole >= static_cast<std::size_t>(flow.Written());
    }, 20s));

    std::map<int, int> copies;
    std::size_t torn = 0;
    std::string tornLines;
    std::set<int> tornNumbers;  // records rsyslog has only in part: it was killed writing them
    std::size_t outOfOrder = 0;
    int lastFirstCopy = -1;
    for (const std::string& line : m_collector.Received())
    {
        const int n = FlowNumber(line);
        if (n < 0)
        {
            // A kill in the middle of rsyslog's write: the record was not answered, so it came again.
            if (torn++ < 3)
                tornLines += " [" + line.substr(0, 60) + "]";
            const int cut = TornFlowNumber(line);
            if (cut >= 0)
                tornNumbers.insert(cut);
            continue;
        }
        if (copies[n]++ == 0)
        {
            outOfOrder += n < lastFirstCopy ? 1 : 0;
            lastFirstCopy = n;
        }
    }
    std::size_t lost = 0;
    std::string lostRecords;
    std::size_t tornWithoutWhole = 0;
    std::size_t duplicates = 0;
    for (int n = 0; n < flow.Written(); ++n)
    {
        const auto found = copies.find(n);
        // A record the collector has only in part reached it: the kill cut it in the
        // collector's own write (whether it had answered cannot be told from here; the figures
        // show how often).
        const bool tornOnly = found == copies.end() && tornNumbers.count(n) > 0;
        tornWithoutWhole += tornOnly ? 1 : 0;
        const bool missing = found == copies.end() && !tornOnly;
        if (missing && lost < 3)
            lostRecords += " " + FlowRecord(n).substr(0, 60);
        lost += missing ? 1 : 0;
        duplicates += found == copies.end() ? 0 : static_cast<std::size_t>(found->second - 1);
    }
    const std::size_t bound = kKills * CRelpSession::kWindow;
    std::printf("RelpForwarderTest kills %d: records %d, lost %zu, duplicates %zu (bound %zu = %d kills x window %zu), "
                "torn lines %zu (of records with no whole line: %zu), reconnects logged %zu\n",
                kKills, flow.Written(), lost, duplicates, bound, kKills, CRelpSession::kWindow, torn, tornWithoutWhole,
                LogLinesWith(" lost: "));
    EXPECT_EQ(lost, 0u) << "of " << flow.Written() << ", the first:" << lostRecords << "; torn lines:" << tornLines;
    EXPECT_LE(duplicates, bound);
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_TRUE(copies.empty() || copies.rbegin()->first < flow.Written()) << "a record that was never written";
    EXPECT_GE(LogLinesWith(" lost: "), static_cast<std::size_t>(kKills)) << "each kill ends a session";
}

// RELP over TLS: the collector's certificate is checked as for TLS, and a trusted one gets the
// records, answered, in order.
TEST_F(RelpForwarderTest, OverTlsDeliversToATrustedCollectorOnly)
{
    std::string failure;
    ASSERT_TRUE(m_certificates.Make(failure)) << failure;
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_NO_FATAL_FAILURE(m_collector.Start(port, {CRsyslogPeer::Input::RelpTls, "server", false}));
    ForwardOverRelp(port, R"(, "tls": {"caFile": ")" + m_certificates.Path("otherca.pem") + "\"}");
    ASSERT_NO_FATAL_FAILURE(Start());
    for (int n = 0; n < 20; ++n)
        ASSERT_NO_FATAL_FAILURE(Write("relp tls|untrusted|" + std::to_string(n)));
    ASSERT_TRUE(WaitFor([&] { return LogLinesWith("self-signed certificate in certificate chain") > 0; }, kArrivalTimeout))
        << ChannelLog();
    EXPECT_EQ(LogLinesWith("connected to"), 0u) << ChannelLog();
    EXPECT_TRUE(m_collector.Received().empty());
    EXPECT_FALSE(SavedOffset().has_value() && *SavedOffset() > 0) << "refused, yet counted as taken";

    // The right CA file, applied without a restart.
    WriteFile(HomeFile("tavrix.json.new"), R"({"forward": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
                                              R"(, "protocol": "relp", "tls": {"caFile": ")" + m_certificates.Path("ca.pem") +
                                              "\"}}}");
    ASSERT_EQ(::rename(HomeFile("tavrix.json.new").c_str(), HomeFile("tavrix.json").c_str()), 0);
    for (int n = 0; n < 300; ++n)
        ASSERT_NO_FATAL_FAILURE(Write("relp tls|trusted|" + std::to_string(n) + "|" + std::string(n % 200, 'x')));
    ASSERT_TRUE(WaitForReceived(m_vecWritten.size())) << m_collector.Received().size() << "\n" << ChannelLog()
                                                      << m_collector.Output();
    EXPECT_EQ(m_collector.Received(), m_vecWritten);
    ASSERT_TRUE(WaitFor([&] { return AllForwarded(); }, 10s)) << SavedOffset().value_or(0);
    EXPECT_GE(LogLinesWith("over RELP and TLS"), 1u) << ChannelLog();
}

// Whatever a collector answers that is not its "200" to an open transaction ends the session
// with one line that says why, counts nothing as taken, and the next connection gets every
// record again.
TEST_F(RelpForwarderTest, AHostileAnswerEndsTheSessionAndNothingItCarriedCountsAsTaken)
{
    struct Row
    {
        const char* name;
        const char* hostileTo;
        std::string reply;
        const char* logged;
    };
    const std::vector<Row> rows = {
        {"a refused record", "syslog", "TXNR rsp 14 500 queue full\n",
         "lost: the collector refused a record (RELP transaction 2): \"500 queue full\""},
        {"a carriage return", "syslog", "TXNR rsp 6 200 OK\r\n", "does not end in a newline after its 6 bytes"},
        {"an answer to nothing sent", "syslog", "77 rsp 6 200 OK\n", "answered RELP transaction 77, which is not open"},
        {"a serverclose", "syslog", "0 serverclose 0\n", "lost: the collector ended the RELP session"},
        {"TLS bytes", "syslog", std::string("\x16\x03\x01\x02\x00", 5), "has no valid transaction number"},
        {"a length past the bound", "syslog", "TXNR rsp 70000 ", "announces 70000 bytes of data, more than 65536"},
        {"the open refused", "open", "TXNR rsp 23 500 unsupported version\n",
         "the collector refused the RELP session: \"500 unsupported version\""},
        {"no syslog offered", "open", "TXNR rsp 24 200 OK\ncommands=eventlog\n",
         "the collector does not offer the RELP syslog command"},
        {"no answer to the open", "open", "", "no answer to the RELP open within 5 s"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        m_strHost = m_host.file(std::to_string(&row - rows.data()));
        m_vecWritten.clear();
        CScriptedRelpCollector collector(row.hostileTo, row.reply);
        ForwardOverRelp(collector.Port());
        ASSERT_NO_FATAL_FAILURE(Start());
        for (int n = 0; n < 5; ++n)
            ASSERT_NO_FATAL_FAILURE(Write("hostile|" + std::to_string(n)));
        ASSERT_TRUE(WaitFor([&] { return collector.Connections().size() >= 2 && AllForwarded(); }, kArrivalTimeout))
            << ChannelLog();
        EXPECT_EQ(LogLinesWith(row.logged), 1u) << ChannelLog();
        const auto connections = collector.Connections();
        EXPECT_EQ(connections[1], m_vecWritten) << "the second connection gets every record again";
        if (std::string(row.hostileTo) == "syslog")
        {
            EXPECT_FALSE(connections[0].empty());
        }
        Unload();
    }
}

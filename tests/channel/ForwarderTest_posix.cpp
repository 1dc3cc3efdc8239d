// Forwarding of records.log to a real collector: rsyslog, started by each test on a free
// loopback port with a configuration of its own, and stopped by its process id. POSIX by nature:
// rsyslog is a POSIX program started and signalled with fork and kill, and the cases on
// acknowledgement read the Linux send queue; Windows forwarding has its own tests
// (ForwarderTest_win32.cpp) against a collector in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "channel/LoadedChannel.h"
#include "channel/RsyslogPeer.h"
#include "support/TestSupport.h"
#include "support/TestSystem.h"

using namespace testsupport;
using namespace tavrixtest;
using namespace std::chrono_literals;

namespace {

// Reconnects back off to 5 s, and rsyslog takes a second or two to stop and start.
constexpr auto kArrivalTimeout = 60s;
// The final flush at stop lasts at most a second; a wait that cannot be interrupted (a
// connect, a send into a full queue, a back-off) would take 5 s or more.
constexpr auto kPromptStop = 2500ms;

// This process's threads and descriptors, as the support counts another process's.
std::size_t ThreadCount()
{
    return static_cast<std::size_t>(testsupport::ProcessThreadCount(::getpid()));
}

std::size_t DescriptorCount()
{
    return static_cast<std::size_t>(testsupport::ProcessDescriptorCount(::getpid()));
}

std::string FindRsyslogd()
{
    std::string directories = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    directories += ":/usr/sbin:/sbin";
    std::istringstream list(directories);
    std::string directory;
    while (std::getline(list, directory, ':'))
    {
        const std::string candidate = directory + "/rsyslogd";
        if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Whether this machine has a TCP connection to `port` still waiting for its SYN to be answered.
bool HasUnansweredConnect(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "02" && remote.size() > 4 && remote.substr(remote.size() - 4) == portHex)
            return true;
    }
    return false;
}

// The fixed record of each test: its number and a body of printable text, with now and
// then one longer than rsyslog's default message limit of 8 KiB.
std::string RecordOf(const std::string& batch, int n)
{
    const std::size_t length = n % 97 == 0 ? 12000 : 10 + (n * 37) % 300;
    std::string body;
    for (std::size_t i = 0; body.size() < length; ++i)
        body += "a%7Cb|z"[i % 7];
    return "fw|" + batch + "|" + std::to_string(n) + "|" + body;
}

// First difference between what arrived and what was written, or empty when none.
std::string Difference(const std::vector<std::string>& received, const std::vector<std::string>& expected)
{
    for (std::size_t i = 0; i < std::max(received.size(), expected.size()); ++i)
    {
        const std::string got = i < received.size() ? received[i].substr(0, 40) : "(nothing)";
        const std::string want = i < expected.size() ? expected[i].substr(0, 40) : "(nothing)";
        if (i >= received.size() || i >= expected.size() || received[i] != expected[i])
            return "message " + std::to_string(i) + " of " + std::to_string(received.size()) + ": got \"" + got +
                   "\", wrote \"" + want + "\"";
    }
    return std::string();
}

// rsyslogd in the foreground with imtcp on one loopback port, writing the message part of
// each message from app-name "harvex" at user.info, one a line, to received.log.
class CCollector
{
public:
    explicit CCollector(const std::string& directory) : m_strDirectory(directory)
    {
        MakeDirectories(m_strDirectory + "/work");
    }
    ~CCollector() { Stop(); }

    void Start(std::uint16_t port)
    {
        const std::string rsyslogd = FindRsyslogd();
        ASSERT_FALSE(rsyslogd.empty()) << "rsyslogd is not installed; scripts/deps.sh installs the rsyslog package";
        const std::string config = m_strDirectory + "/rsyslog.conf";
        WriteFile(config, "global(workDirectory=\"" + m_strDirectory + "/work\" maxMessageSize=\"64k\"" +
                              " net.enableDNS=\"off\")\n"
                              "module(load=\"imtcp\")\n"
                              "main_queue(queue.workerThreads=\"1\")\n"
                              "template(name=\"harvexMessage\" type=\"string\" string=\"%msg%\\n\")\n"
                              "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" +
                              std::to_string(port) +
                              "\")\n"
                              "if $app-name == \"harvex\" and $syslogfacility-text == \"user\" and"
                              " $syslogseverity-text == \"info\" then {\n"
                              "  action(type=\"omfile\" file=\"" +
                              ReceivedPath() +
                              "\" template=\"harvexMessage\")\n"
                              "}\n");
        const std::string pidFile = m_strDirectory + "/rsyslogd.pid";
        const std::string output = m_strDirectory + "/rsyslogd.out";
        m_bExited = false;
        m_pid = StartRsyslogd(rsyslogd, config, pidFile, output);
        ASSERT_GT(m_pid, 0) << "cannot start " << rsyslogd;
        ASSERT_TRUE(WaitFor([&] { return Exited() || CanConnect(port); }, 20s)) << "rsyslogd does not listen";
        ASSERT_FALSE(Exited()) << "rsyslogd ended: " << ReadFile(output);
    }

    // SIGTERM to our rsyslogd, then waits for it to end.
    void Stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        if (!WaitFor([&] { return Exited(); }, 20s))
        {
            ADD_FAILURE() << "rsyslogd did not end on SIGTERM";
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

    std::string ReceivedPath() const { return m_strDirectory + "/received.log"; }
    // The complete lines of received.log: rsyslog may be half-way through a long one.
    std::vector<std::string> Received() const
    {
        const std::string text = ReadFile(ReceivedPath());
        std::vector<std::string> lines;
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
    bool WaitForReceived(std::size_t count) const
    {
        return WaitFor([&] { return Received().size() >= count; }, kArrivalTimeout);
    }

private:
    bool Exited()
    {
        int status = 0;
        if (!m_bExited && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_bExited = true;
        return m_bExited;
    }

    std::string m_strDirectory;
    pid_t m_pid = -1;
    bool m_bExited = false;
};

// The channel library forwarding to the fixture's rsyslog (these cases never rotate records.log).
class ForwarderTest : public LoadedChannelTest
{
protected:
    std::string RecordsPath() const { return HomeFile("out/records.log"); }

    void WriteConfig(const std::string& text)
    {
        MakeDirectories(Home());
        WriteFile(HomeFile("tavrix.json"), text);
    }
    void ForwardTo(const std::string& host, std::uint16_t port)
    {
        WriteConfig(R"({"forward": {"host": ")" + host + R"(", "port": )" + std::to_string(port) + "}}");
    }

    void WriteBatch(const std::string& batch, int count)
    {
        for (int n = 0; n < count; ++n)
            ASSERT_NO_FATAL_FAILURE(Write(RecordOf(batch, n)));
    }

    // The bytes of records.log up to its last whole record: a file sized ahead of its records
    // holds zeros after them.
    std::uint64_t RecordsSize() const
    {
        std::string text = ReadFile(RecordsPath());
        text.resize(std::min(text.size(), text.find('\0')));
        const std::size_t newline = text.rfind('\n');
        return newline == std::string::npos ? 0 : newline + 1;
    }
    bool AllForwarded() const { return SavedOffset() == RecordsSize(); }

    TempDir m_collectorDir;
    CCollector m_collector{m_collectorDir.path()};
};

}  // namespace

TEST_F(ForwarderTest, EveryRecordArrivesOnceInOrderAcrossACollectorRestart)
{
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_NO_FATAL_FAILURE(m_collector.Start(port));
    // A name, resolved: "localhost" may also give ::1, where nothing listens.
    ForwardTo("localhost", port);
    ASSERT_NO_FATAL_FAILURE(Start());

    ASSERT_NO_FATAL_FAILURE(WriteBatch("before", 300));
    ASSERT_TRUE(m_collector.WaitForReceived(300)) << m_collector.Received().size();
    ASSERT_TRUE(WaitFor([&] { return AllForwarded(); }, 10s));

    m_collector.Stop();
    ASSERT_NO_FATAL_FAILURE(WriteBatch("while-down", 300));
    ASSERT_TRUE(WaitFor([&] { return LogLinesWith("cannot connect to localhost:") == 1; }, 10s));
    ASSERT_NO_FATAL_FAILURE(m_collector.Start(port));
    ASSERT_NO_FATAL_FAILURE(WriteBatch("after", 300));

    ASSERT_TRUE(m_collector.WaitForReceived(900)) << m_collector.Received().size();
    ASSERT_TRUE(WaitFor([&] { return AllForwarded(); }, 10s)) << SavedOffset().value_or(0) << " of " << RecordsSize();
    EXPECT_EQ(Difference(m_collector.Received(), m_vecWritten), "");
    EXPECT_EQ(LogLinesWith(" lost: "), 1u) << "one connection, ended by the restart";
}

// A collector that stops while records flow may close with bytes it has acknowledged but not
// read; those must come again. A second copy is allowed here, a missing record is not.
TEST_F(ForwarderTest, NoRecordIsLostWhenTheCollectorRestartsWhileRecordsFlow)
{
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_NO_FATAL_FAILURE(m_collector.Start(port));
    ForwardTo("127.0.0.1", port);
    ASSERT_NO_FATAL_FAILURE(Start());

    CRecordFlow flow(m_write, [](int n) { return "flow|" + std::to_string(n); }, 100us);
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        // Stopped only once records are arriving on this connection.
        const std::size_t before = m_collector.Received().size();
        EXPECT_TRUE(m_collector.WaitForReceived(before + 2000));
        if (round < 2)
        {
            m_collector.Stop();
            ASSERT_NO_FATAL_FAILURE(m_collector.Start(port));
        }
    }
    flow.Stop();
    EXPECT_EQ(flow.Failures(), 0);
    ASSERT_TRUE(WaitFor([&] { return AllForwarded(); }, 30s)) << SavedOffset().value_or(0) << " of " << RecordsSize();

    std::map<int, int> copies;
    int lastFirstCopy = -1;
    std::size_t outOfOrder = 0;
    for (const std::string& message : m_collector.Received())
    {
        const int n = std::stoi(message.substr(5));
        if (copies[n]++ == 0)
        {
            outOfOrder += n < lastFirstCopy ? 1 : 0;
            lastFirstCopy = n;
        }
    }
    std::size_t missing = 0;
    for (int n = 0; n < flow.Written(); ++n)
        missing += copies.count(n) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << "of " << flow.Written();
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(copies.size(), static_cast<std::size_t>(flow.Written())) << "a message that was never written";
}

TEST_F(ForwarderTest, EveryRecordArrivesOnceAcrossHostRestarts)
{
    const std::size_t threadsBefore = ThreadCount();
    const std::size_t descriptorsBefore = DescriptorCount();
    const std::uint16_t port = FreeLoopbackPort();
    ForwardTo("127.0.0.1", port);

    // Written while the collector is down; the host stops before it is back.
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WriteBatch("first-run", 200));
    ASSERT_TRUE(WaitFor([&] { return LogLinesWith("cannot connect to 127.0.0.1:") == 1; }, 10s));
    Unload();
    EXPECT_FALSE(SavedOffset().value_or(0) > 0) << "an offset saved with nothing taken";

    ASSERT_NO_FATAL_FAILURE(m_collector.Start(port));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(m_collector.WaitForReceived(200)) << m_collector.Received().size();

    // Stopped right after writing: the final flush sends them and saves the offset.
    ASSERT_NO_FATAL_FAILURE(WriteBatch("second-run", 200));
    Unload();
    EXPECT_TRUE(AllForwarded()) << SavedOffset().value_or(0) << " of " << RecordsSize();
    ASSERT_TRUE(m_collector.WaitForReceived(400)) << m_collector.Received().size();

    // A third start sends only what is new.
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Write("third-run"));
    ASSERT_TRUE(m_collector.WaitForReceived(401)) << m_collector.Received().size();
    Unload();
    EXPECT_TRUE(AllForwarded());
    EXPECT_EQ(Difference(m_collector.Received(), m_vecWritten), "");

    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(DescriptorCount(), descriptorsBefore);
}

TEST_F(ForwarderTest, EachRecordIsOneMessageWhateverItHolds)
{
    struct Row
    {
        const char* name;
        std::string record;
        std::string received;  // the message as rsyslog writes it
    };
    const std::vector<Row> rows = {
        {"percent-encoded fields", "fw|10.0.0.1|a%7Cb|%25", "fw|10.0.0.1|a%7Cb|%25"},
        {"empty record", "", ""},
        {"leading and inner spaces kept", "  two  spaces", "  two  spaces"},
        {"UTF-8 text", "caf\xc3\xa9|\xe6\x97\xa5", "caf\xc3\xa9|\xe6\x97\xa5"},
        {"longer than 8 KiB", std::string(20000, 'x'), std::string(20000, 'x')},
        // A NUL byte is also what the zeros of a file sized ahead look like; the record
        // still goes once the byte has stayed, and does not hold up the ones after it.
        {"NUL byte inside", std::string("a\0b", 3), "a#000b"},
        {"digits like a frame length", "12 <14>1 x", "12 <14>1 x"},
        {"after the NUL", "last", "last"},
    };

    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_NO_FATAL_FAILURE(m_collector.Start(port));
    ForwardTo("127.0.0.1", port);
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const Row& row : rows)
        ASSERT_NO_FATAL_FAILURE(Write(row.record));

    ASSERT_TRUE(m_collector.WaitForReceived(rows.size())) << m_collector.Received().size();
    const auto received = m_collector.Received();
    ASSERT_EQ(received.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(received[i], rows[i].received);
    }
}

TEST_F(ForwarderTest, ReadsItsDestinationFromTavrixJson)
{
    struct Row
    {
        const char* name;
        std::optional<std::string> config;  // none: no tavrix.json
        std::string logged;                  // the channel.log line it leaves
        bool forwards;
    };
    const std::vector<Row> rows = {
        {"no file", std::nullopt, "", false},
        {"no forward member", R"({"other": 1})", "", false},
        {"not JSON", R"({"forward": )", "ignored, records are not forwarded: not valid JSON", false},
        {"forward an array 1,000 deep", R"({"forward": )" + std::string(1000, '[') + std::string(1000, ']') + "}",
         "ignored, records are not forwarded: not valid JSON", false},
        {"forward an array 100,000 deep", R"({"forward": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "ignored, records are not forwarded: not valid JSON", false},
        {"forward an object 50,000 deep, cut off (within the 1 MiB cap)", [] {
             std::string text;
             for (int i = 0; i < 50000; ++i)
                 text += R"({"forward": )";
             return text;
         }(),
         "ignored, records are not forwarded: not valid JSON", false},
        {"top level an array", R"([1])", "ignored, records are not forwarded: the top level is not an object", false},
        {"forward not an object", R"({"forward": "127.0.0.1:5140"})", "\"forward\" is not an object", false},
        {"host missing", R"({"forward": {"port": 5140}})", "\"host\" is missing", false},
        {"host empty", R"({"forward": {"host": "", "port": 5140}})", "\"host\" is not a non-empty text", false},
        {"port missing", R"({"forward": {"host": "localhost"}})", "\"port\" is missing", false},
        {"port as text", R"({"forward": {"host": "localhost", "port": "5140"}})", "\"port\" is not a whole number",
         false},
        {"port zero", R"({"forward": {"host": "localhost", "port": 0}})", "\"port\" is not a whole number", false},
        {"port too large", R"({"forward": {"host": "localhost", "port": 65536}})", "\"port\" is not a whole number",
         false},
        {"port with a fraction", R"({"forward": {"host": "localhost", "port": 5140.5}})",
         "\"port\" is not a whole number", false},
        {"numeric host with comments", "// the central collector\n{\"forward\": {\"host\": \"127.0.0.1\", \"port\": 9}}",
         "forwarding records to 127.0.0.1:9", true},
    };

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ::unlink(HomeFile("tavrix.json").c_str());
        ::unlink(HomeFile("channel.log").c_str());
        if (row.config)
            WriteConfig(*row.config);
        const std::size_t threadsBefore = ThreadCount();
        ASSERT_NO_FATAL_FAILURE(Start());
        // "run" reads the file and logs before it returns.
        if (!row.logged.empty())
        {
            EXPECT_EQ(LogLinesWith(row.logged), 1u) << ReadFile(HomeFile("channel.log"));
        }
        EXPECT_EQ(LogLinesWith("forwarding records to"), row.forwards ? 1u : 0u);
        if (!row.forwards)
        {
            EXPECT_EQ(LogLinesWith("ignored"), row.logged.empty() ? 0u : 1u);
            EXPECT_EQ(ThreadCount(), threadsBefore + 3)
                << "only the delivery thread, the watch of tavrix.json and the metrics thread";
        }
        Unload();
    }
}

TEST_F(ForwarderTest, FollowsRecordsLogWhenItIsEmptiedOrHasZerosAtItsEnd)
{
    // Records written with write(2): a mapped records.log must not be truncated while in use.
    const char* const mapped = std::getenv("TAVRIX_MAPPED");
    const std::optional<std::string> mappedBefore = mapped ? std::optional<std::string>(mapped) : std::nullopt;
    ::unsetenv("TAVRIX_MAPPED");
    struct CRestore
    {
        const std::optional<std::string>& value;
        ~CRestore()
        {
            if (value)
                ::setenv("TAVRIX_MAPPED", value->c_str(), 1);
        }
    } restore{mappedBefore};
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_NO_FATAL_FAILURE(m_collector.Start(port));
    ForwardTo("127.0.0.1", port);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Write("one"));
    ASSERT_NO_FATAL_FAILURE(Write("two"));
    ASSERT_TRUE(m_collector.WaitForReceived(2));
    ASSERT_TRUE(WaitFor([&] { return AllForwarded(); }, 10s));

    // A file sized ahead of its records: the zeros after the last one are no record, however
    // long they stay.
    const std::uint64_t forwarded = RecordsSize();
    ASSERT_EQ(::truncate(RecordsPath().c_str(), static_cast<off_t>(forwarded + 4096)), 0);
    ASSERT_EQ(RecordsSize(), forwarded);
    EXPECT_FALSE(WaitFor([&] { return m_collector.Received().size() > 2 || SavedOffset() != forwarded; }, 3s));

    // Emptied in place, as operators are told to: forwarding starts again at its start.
    ASSERT_EQ(::truncate(RecordsPath().c_str(), 0), 0);
    ASSERT_NO_FATAL_FAILURE(Write("three"));
    ASSERT_TRUE(m_collector.WaitForReceived(3));
    EXPECT_TRUE(WaitFor([&] { return AllForwarded(); }, 10s));
    EXPECT_EQ(Difference(m_collector.Received(), m_vecWritten), "");
    EXPECT_EQ(LogLinesWith("no longer reaches the forwarded offset"), 1u);
}

// Unloading must not wait for the network: each row leaves the forwarder in one kind of wait.
TEST_F(ForwarderTest, StopsPromptlyWhateverItWaitsFor)
{
    enum class Peer
    {
        NobodyListens,
        DropsEveryConnection,
        ConnectUnanswered,
        NeverReads,
    };
    struct Row
    {
        const char* name;
        Peer peer;
    };
    const std::vector<Row> rows = {
        {"nobody listens: backing off", Peer::NobodyListens},
        {"the collector drops every connection: backed off to 3.2 s", Peer::DropsEveryConnection},
        {"connect unanswered: the listener's queue is full", Peer::ConnectUnanswered},
        {"the collector never reads: the send queue is full", Peer::NeverReads},
    };

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::size_t threadsBefore = ThreadCount();
        const std::uint16_t port = FreeLoopbackPort();
        std::vector<int> sockets;
        int listener = -1;
        if (row.peer != Peer::NobodyListens)
        {
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockets.push_back(listener);
            const int small = 4096;
            ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            const sockaddr_in address = Loopback(port);
            ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(listener, row.peer == Peer::ConnectUnanswered ? 0 : 8), 0);
            if (row.peer == Peer::ConnectUnanswered)
            {
                // The queue of a backlog of 0 holds one connection; later SYNs are dropped.
                const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockets.push_back(filler);
                ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            }
        }

        for (const char* file : {"channel.log", "out/records.log", "out/records.log.forwarded"})
            ::unlink(HomeFile(file).c_str());
        ForwardTo("127.0.0.1", port);
        ASSERT_NO_FATAL_FAILURE(Start());
        for (int n = 0; n < 200; ++n)
            ASSERT_NO_FATAL_FAILURE(Write(std::string(10000, 'r')));

        int accepted = -1;
        switch (row.peer)
        {
        case Peer::NobodyListens:
            ASSERT_TRUE(WaitFor([&] { return LogLinesWith("cannot connect to") == 1; }, 10s));
            break;
        case Peer::DropsEveryConnection:
            // Waits of 0.2, 0.4, 0.8 and 1.6 s come before the fifth connection.
            for (int n = 0; n < 5; ++n)
            {
                pollfd incoming = {listener, POLLIN, 0};
                ASSERT_EQ(::poll(&incoming, 1, 10000), 1);
                ::close(::accept(listener, nullptr, nullptr));
            }
            ASSERT_TRUE(WaitFor([&] { return LogLinesWith(" lost: ") == 5; }, 10s));
            break;
        case Peer::ConnectUnanswered:
            ASSERT_TRUE(WaitFor([&] { return HasUnansweredConnect(port); }, 10s));
            break;
        case Peer::NeverReads:
        {
            pollfd incoming = {listener, POLLIN, 0};
            ASSERT_EQ(::poll(&incoming, 1, 10000), 1);
            accepted = ::accept(listener, nullptr, nullptr);
            ASSERT_GE(accepted, 0);
            sockets.push_back(accepted);
            int queued = 0;
            ASSERT_TRUE(WaitFor([&] { return ::ioctl(accepted, FIONREAD, &queued) == 0 && queued > 0; }, 10s));
            break;
        }
        }

        const auto before = std::chrono::steady_clock::now();
        Unload();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
        EXPECT_LT(took.count(), kPromptStop.count()) << "ms to unload";
        EXPECT_EQ(ThreadCount(), threadsBefore);
        if (row.peer == Peer::NeverReads)
        {
            // Nothing counts as taken beyond what reached the collector's side.
            int queued = 0;
            ASSERT_EQ(::ioctl(accepted, FIONREAD, &queued), 0);
            EXPECT_LE(SavedOffset().value_or(0), static_cast<std::uint64_t>(queued));
            EXPECT_LT(SavedOffset().value_or(0), RecordsSize());
        }
        else if (row.peer != Peer::DropsEveryConnection)
        {
            EXPECT_FALSE(SavedOffset().has_value());
        }
        for (int fd : sockets)
            ::close(fd);
    }
}

// Forwarding on Windows, which does not tell how much of what was sent the collector's system
// has acknowledged: records count as forwarded only once the collector ended the connection in
// order after them, and a collector that does not answer the end of the connection gets them
// again. The collector is a small
// loopback server in the test that reads the octet-counted messages of each connection.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/channel/ChannelTestSystem.h"
#include "tests/channel/LoadedChannel.h"
#include "tests/channel/TavrixChannelFixture.h"

using namespace tavrixtest;

namespace {

// How a connection ends once the channel ends its side of it.
enum class Ending
{
    InOrder,  // the collector read everything and closes: an end of stream in return
    // It does not answer the end of stream for longer than the channel waits, as a collector
    // that hangs. (A collector that resets the connection instead cannot be shown under Wine:
    // its abortive close reaches the channel as an orderly one.)
    Silent,
};

constexpr auto kSilence = 8s;

class CCollector
{
public:
    // The first `silent` connections end silently, the later ones in order.
    explicit CCollector(int silent) : m_nSilent(silent)
    {
        if (!m_server.Listening())
            throw std::runtime_error("no listening socket");
    }

    int Port() const { return m_server.Port(); }
    // Every message received, in order, over all connections.
    std::vector<std::string> Messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    int Connections() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nConnections;
    }

private:
    // Every wait is short and looks at Stopping(), so that the collector ends with the test
    // whatever the channel still holds open.
    void Serve(CLoopbackServer::Socket socket)
    {
        const SOCKET connection = static_cast<SOCKET>(socket);
        Ending ending;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ending = m_nConnections++ < m_nSilent ? Ending::Silent : Ending::InOrder;
        }
        std::string stream;
        // Everything up to the channel's end of stream; the records are kept once it is answered.
        while (!m_server.Stopping() && CLoopbackServer::ReceiveSome(socket, stream))
        {
        }
        const auto silentUntil = std::chrono::steady_clock::now() + kSilence;
        while (ending == Ending::Silent && !m_server.Stopping() && std::chrono::steady_clock::now() < silentUntil)
            std::this_thread::sleep_for(50ms);
        ::closesocket(connection);
        const std::vector<std::string> records = TakeSyslogRecords(stream);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.insert(m_messages.end(), records.begin(), records.end());
    }

    const int m_nSilent;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
    int m_nConnections = 0;
    CLoopbackServer m_server{[this](CLoopbackServer::Socket connection) { Serve(connection); }};
};

class WindowsForwarderTest : public TavrixChannelTest
{
protected:
    void StartForwardingTo(const CCollector& collector)
    {
        MakeDirectories(Home());
        WriteFile(HomeFile("tavrix.json"), R"({"forward": {"host": "127.0.0.1", "port": )" +
                                               std::to_string(collector.Port()) + "}}");
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    void WriteRecords(int from, int to)
    {
        for (const std::string& record : Expected(from, to))
            ASSERT_EQ(m_write(record.data(), static_cast<std::int32_t>(record.size())), 1);
    }
    static std::vector<std::string> Expected(int from, int to) { return NumberedRecords("record|", from, to); }
    std::uint64_t Forwarded() const { return SavedForwardedOffset(HomeFile("out/records.log")).value_or(0); }
    std::uint64_t RecordsSize() const { return ReadRecords(HomeFile("out/records.log")).size(); }
};

}  // namespace

TEST_F(WindowsForwarderTest, RecordsCountAsForwardedOnceTheCollectorEndsTheConnectionInOrder)
{
    CCollector collector(0);
    ASSERT_NO_FATAL_FAILURE(StartForwardingTo(collector));
    WriteRecords(0, 5);
    // The channel ends the connection when no record came for a while, and the collector's end
    // of stream confirms all five.
    ASSERT_TRUE(WaitFor([&] { return collector.Messages().size() == 5; }, 15s)) << collector.Messages().size();
    ASSERT_TRUE(WaitFor([&] { return Forwarded() == RecordsSize(); }, 10s)) << Forwarded() << " of " << RecordsSize();
    EXPECT_EQ(collector.Messages(), Expected(0, 5));

    // The next records go over a new connection, each once.
    WriteRecords(5, 8);
    ASSERT_TRUE(WaitFor([&] { return Forwarded() == RecordsSize(); }, 15s)) << Forwarded() << " of " << RecordsSize();
    ASSERT_TRUE(WaitFor([&] { return collector.Messages().size() == 8; }, 5s));
    EXPECT_EQ(collector.Messages(), Expected(0, 8));
    EXPECT_GE(collector.Connections(), 2);
}

TEST_F(WindowsForwarderTest, ACollectorThatDoesNotEndTheConnectionConfirmsNothingAndGetsTheRecordsAgain)
{
    CCollector collector(1);
    ASSERT_NO_FATAL_FAILURE(StartForwardingTo(collector));
    WriteRecords(0, 4);
    // Nothing counts as forwarded while the first connection waits for its answer.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(HomeFile("channel.log")).find("connected to") != std::string::npos; }, 10s));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(Forwarded(), 0u);
    ASSERT_TRUE(WaitFor([&] { return collector.Connections() >= 2 && Forwarded() == RecordsSize(); }, 30s))
        << collector.Connections() << " connections, forwarded " << Forwarded() << " of " << RecordsSize();
    // The first connection's records came again on the next one: twice, none lost. (The
    // collector keeps a connection's messages once it has closed it.)
    EXPECT_TRUE(WaitFor([&] { return collector.Messages().size() >= 8; }, 15s)) << ReadFile(HomeFile("channel.log"));
    std::vector<std::string> twice = Expected(0, 4);
    const std::vector<std::string> again = Expected(0, 4);
    twice.insert(twice.end(), again.begin(), again.end());
    EXPECT_EQ(collector.Messages(), twice);
}

TEST_F(WindowsForwarderTest, StopConfirmsWhatWasSentWithinItsGrace)
{
    CCollector collector(0);
    ASSERT_NO_FATAL_FAILURE(StartForwardingTo(collector));
    WriteRecords(0, 3);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(HomeFile("channel.log")).find("connected to") != std::string::npos; }, 10s));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(m_stop(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << "the stop waited too long";
    EXPECT_EQ(Forwarded(), RecordsSize());
    ASSERT_TRUE(WaitFor([&] { return collector.Messages().size() == 3; }, 5s));
    EXPECT_EQ(collector.Messages(), Expected(0, 3));
}

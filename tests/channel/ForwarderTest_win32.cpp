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

#include "channel/ForwardedOffset.h"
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
        WSADATA data = {};
        ::WSAStartup(MAKEWORD(2, 2), &data);
        m_listen = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (m_listen == INVALID_SOCKET || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listen, 4) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listening socket");
        m_nPort = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CCollector()
    {
        m_bStopping = true;
        m_thread.join();
        ::closesocket(m_listen);
    }

    int Port() const { return m_nPort; }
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
    // Whether `socket` has something to read within a tenth of a second.
    static bool Readable(SOCKET socket)
    {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket, &readable);
        timeval timeout = {0, 100000};
        return ::select(0, &readable, nullptr, nullptr, &timeout) > 0;
    }

    // Every wait is short and looks at m_bStopping, so that the collector ends with the test
    // whatever the channel still holds open.
    void Serve()
    {
        while (!m_bStopping)
        {
            if (!Readable(m_listen))
                continue;
            const SOCKET connection = ::accept(m_listen, nullptr, nullptr);
            if (connection == INVALID_SOCKET)
                return;
            Ending ending;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ending = m_nConnections++ < m_nSilent ? Ending::Silent : Ending::InOrder;
            }
            std::string stream;
            char buffer[4096];
            int got = 1;
            while (!m_bStopping && got > 0)
            {
                if (!Readable(connection))
                    continue;
                got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got > 0)
                    stream.append(buffer, static_cast<std::size_t>(got));
            }
            const auto silentUntil = std::chrono::steady_clock::now() + kSilence;
            while (ending == Ending::Silent && !m_bStopping && std::chrono::steady_clock::now() < silentUntil)
                std::this_thread::sleep_for(50ms);
            ::closesocket(connection);
            Keep(stream);
        }
    }

    // "LEN SP MESSAGE" frames; the record is what follows the nil fields of the header.
    void Keep(const std::string& stream)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t at = 0;
        while (at < stream.size())
        {
            const std::size_t space = stream.find(' ', at);
            if (space == std::string::npos)
                break;
            const std::size_t length = std::stoul(stream.substr(at, space - at));
            const std::string message = stream.substr(space + 1, length);
            const std::size_t fields = message.find(" harvex - - - ");
            m_messages.push_back(fields == std::string::npos ? message : message.substr(fields + 14));
            at = space + 1 + length;
        }
    }

    const int m_nSilent;
    SOCKET m_listen = INVALID_SOCKET;
    int m_nPort = 0;
    std::atomic<bool> m_bStopping{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
    int m_nConnections = 0;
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
        for (int n = from; n < to; ++n)
        {
            const std::string record = "record|" + std::to_string(n);
            ASSERT_EQ(m_write(record.data(), static_cast<std::int32_t>(record.size())), 1);
        }
    }
    static std::vector<std::string> Expected(int from, int to)
    {
        std::vector<std::string> records;
        for (int n = from; n < to; ++n)
            records.push_back("record|" + std::to_string(n));
        return records;
    }
    std::uint64_t Forwarded() const
    {
        std::uint64_t number = 0;
        std::uint64_t offset = 0;
        bool legacy = false;
        std::string failure;
        return LoadForwardedPlace(ForwardedOffsetPath(HomeFile("out/records.log")), number, offset, legacy, failure) ==
                       ForwardedOffsetStatus::Read
                   ? offset
                   : 0;
    }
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

// Forwarding over RELP on Windows, where no rsyslog runs: the collector is a small loopback RELP
// server in the test that answers the open and as many syslog commands as it is told to, so
// that what counts as taken can be seen against what was answered.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/channel/ChannelTestSystem.h"
#include "tests/channel/LoadedChannel.h"
#include "tests/channel/RelpTestFrames.h"
#include "tests/channel/TavrixChannelFixture.h"

using namespace tavrixtest;
using namespace relptest;

namespace {

class CRelpCollector
{
public:
    // The first connection answers `firstAnswers` syslog commands, then none, and is closed by
    // the collector once `hangUp` is called; later connections answer everything.
    explicit CRelpCollector(int firstAnswers) : m_nFirstAnswers(firstAnswers)
    {
        if (!m_server.Listening())
            throw std::runtime_error("no listening socket");
    }

    int Port() const { return m_server.Port(); }
    void HangUp() { m_bHangUp = true; }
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
    bool SawClose() const { return m_bSawClose; }

private:
    static void Answer(SOCKET connection, const std::string& txnr, const std::string& data)
    {
        const std::string frame = RelpAnswer(txnr, data);
        ::send(connection, frame.data(), static_cast<int>(frame.size()), 0);
    }

    void Serve(CLoopbackServer::Socket socket)
    {
        const SOCKET connection = static_cast<SOCKET>(socket);
        bool first;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            first = m_nConnections++ == 0;
        }
        int answers = first ? m_nFirstAnswers : -1;
        std::string stream;
        bool closed = false;
        while (!m_server.Stopping() && !closed && !(first && m_bHangUp) && CLoopbackServer::ReceiveSome(socket, stream))
            closed = TakeFrames(connection, stream, answers);
        ::closesocket(connection);
    }

    // Answers the whole frames at the start of `stream`; true after a "close".
    bool TakeFrames(SOCKET connection, std::string& stream, int& answers)
    {
        RelpFrame frame;
        while (TakeRelpFrame(stream, frame))
        {
            if (frame.command == "open")
                Answer(connection, frame.txnr, RelpOpenAnswerData());
            else if (frame.command == "close")
            {
                m_bSawClose = true;
                Answer(connection, frame.txnr, "200 OK");
                return true;
            }
            else if (frame.command == "syslog")
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_messages.push_back(RelpRecord(frame.data));
                }
                if (answers != 0)
                {
                    Answer(connection, frame.txnr, "200 OK");
                    answers -= answers > 0 ? 1 : 0;
                }
            }
        }
        return false;
    }

    const int m_nFirstAnswers;
    std::atomic<bool> m_bHangUp{false};
    std::atomic<bool> m_bSawClose{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
    int m_nConnections = 0;
    CLoopbackServer m_server{[this](CLoopbackServer::Socket connection) { Serve(connection); }};
};

class WindowsRelpForwarderTest : public TavrixChannelTest
{
protected:
    std::uint64_t Forwarded() const { return SavedForwardedOffset(HomeFile("out/records.log")).value_or(0); }
    std::uint64_t RecordsSize() const { return ReadRecords(HomeFile("out/records.log")).size(); }
};

std::vector<std::string> Records(int from, int to)
{
    return NumberedRecords("record|", from, to);
}

}  // namespace

// Ten records, three answered: the offset stops after the third while the collector is silent,
// the rest come again on the next connection, and a stop sends "close" after all is answered.
TEST_F(WindowsRelpForwarderTest, OnlyAnsweredRecordsCountAsTakenAndTheRestComeAgain)
{
    CRelpCollector collector(3);
    MakeDirectories(Home());
    WriteFile(HomeFile("tavrix.json"), R"({"forward": {"host": "127.0.0.1", "port": )" +
                                           std::to_string(collector.Port()) + R"(, "protocol": "relp"}})");
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const std::string& record : Records(0, 10))
        ASSERT_EQ(m_write(record.data(), static_cast<std::int32_t>(record.size())), 1);
    const std::uint64_t threeRecords = 3 * std::string("record|0\n").size();
    ASSERT_TRUE(WaitFor([&] { return collector.Messages().size() == 10 && Forwarded() == threeRecords; }, 15s))
        << collector.Messages().size() << " received, forwarded " << Forwarded();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Forwarded(), threeRecords) << "unanswered records counted as taken";

    collector.HangUp();
    ASSERT_TRUE(WaitFor([&] { return Forwarded() == RecordsSize(); }, 30s)) << Forwarded() << " of " << RecordsSize();
    std::vector<std::string> expected = Records(0, 10);
    for (const std::string& again : Records(3, 10))
        expected.push_back(again);
    EXPECT_EQ(collector.Messages(), expected);
    EXPECT_EQ(collector.Connections(), 2);

    ASSERT_EQ(m_stop(), 1);
    EXPECT_TRUE(collector.SawClose());
    EXPECT_EQ(Forwarded(), RecordsSize());
}

// The channel's records.log on a file system that fills up, under a file size limit, and after
// a writer that died in the middle of a record: a record "write" refuses leaves nothing behind,
// every accepted one is whole on a line of its own, and writing goes on once there is room.
// Both ways of writing the file: one write per record, and the shared mapping
// (TAVRIX_MAPPED=records.log). POSIX by nature: the full file system is a small tmpfs mounted
// for the test, the size limit is RLIMIT_FSIZE, and the dying writer a fork.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ChannelLibrary.h"
#include "support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct SinkMode
{
    const char* name;
    const char* variable;  // set to "records.log" for the channel
};

void PrintTo(const SinkMode& mode, std::ostream* out)
{
    *out << mode.name;
}

const SinkMode kModes[] = {{"Written", "TAVRIX_WRITE"}, {"Mapped", "TAVRIX_MAPPED"}};

bool Shell(const std::string& command)
{
    return RunCommand(command + " 2>/dev/null") == 0;
}

// The records the channel has accepted so far: the file up to its ".length" while it is mapped,
// the whole file otherwise.
std::string AcceptedBytes(const std::string& records)
{
    const std::string content = ReadFile(records);
    const std::string length = ReadFile(records + ".length");
    std::uint64_t end = 0;
    if (length.size() != sizeof end)
        return content;
    std::memcpy(&end, length.data(), sizeof end);
    return content.substr(0, static_cast<std::size_t>(end));
}

// Splits `bytes` into lines; false when it does not end with a line feed (a cut record).
bool SplitWholeLines(const std::string& bytes, std::vector<std::string>& lines)
{
    lines.clear();
    std::size_t begin = 0;
    while (begin < bytes.size())
    {
        const std::size_t end = bytes.find('\n', begin);
        if (end == std::string::npos)
            return false;
        lines.push_back(bytes.substr(begin, end - begin));
        begin = end + 1;
    }
    return true;
}

std::vector<std::string> LinesWith(const std::string& path, const std::string& text)
{
    std::vector<std::string> found;
    for (const std::string& line : ReadLines(path))
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

// The refused records that the "written again after N refused records" lines of channel.log
// count, summed; -1 when a line does not hold a number.
long RefusalsReportedAsEnded(const std::string& channelLog, const std::string& records)
{
    long sum = 0;
    for (const std::string& line : LinesWith(channelLog, records + " written again after "))
    {
        const std::size_t at = line.find(" written again after ") + std::strlen(" written again after ");
        char* end = nullptr;
        const long count = std::strtol(line.c_str() + at, &end, 10);
        if (end == line.c_str() + at)
            return -1;
        sum += count;
    }
    return sum;
}

class ChannelModeTest : public ::testing::TestWithParam<SinkMode>
{
protected:
    void SetUp() override { ::setenv(GetParam().variable, "records.log", 1); }
    void TearDown() override
    {
        m_channel.Unload();
        ::unsetenv(GetParam().variable);
    }

    void Load()
    {
        std::string error;
        ASSERT_TRUE(m_channel.Load(error)) << error;
    }

    TempDir m_host;
    CChannelLibrary m_channel{m_host.path()};
};

// tavrix/out on a 64 KiB tmpfs, partly taken by a file the channel does not know.
class ChannelDiskFullTest : public ChannelModeTest
{
protected:
    void SetUp() override
    {
        ChannelModeTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a small file system on tavrix/out needs root";
        MakeDirectories(Out());
        if (!Shell("mount -t tmpfs -o size=64k harvex-records '" + Out() + "'"))
            GTEST_SKIP() << "cannot mount a tmpfs on " << Out() << " here";
        m_bMounted = true;
        WriteFile(Filler(), std::string(16 * 1024, 'f'));
    }
    void TearDown() override
    {
        ChannelModeTest::TearDown();
        if (m_bMounted)
            Shell("umount -l '" + Out() + "'");
    }

    std::string Out() const { return m_host.file("tavrix/out"); }
    std::string Filler() const { return Out() + "/filler"; }

    bool m_bMounted = false;
};

struct Outcome
{
    std::vector<std::string> accepted;  // in the order written
    std::vector<std::string> refused;
};

// `threads` writers, each of records of random lengths, until each has been refused `refusalsToStop`
// times in a row (0: `count` records each).
std::vector<Outcome> WriteFromThreads(const CChannelLibrary& channel, int threads, unsigned seed, const std::string& tag,
                                      int count, int refusalsToStop)
{
    std::vector<Outcome> outcomes(static_cast<std::size_t>(threads));
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
    {
        writers.emplace_back([&, t] {
            std::mt19937 random(seed + static_cast<unsigned>(t));
            std::uniform_int_distribution<std::size_t> length(10, 900);
            Outcome& outcome = outcomes[static_cast<std::size_t>(t)];
            int refusedInARow = 0;
            for (int n = 0; refusalsToStop > 0 ? refusedInARow < refusalsToStop && n < 100000 : n < count; ++n)
            {
                std::string record = tag + "-" + std::to_string(t) + "-" + std::to_string(n) + ":";
                record.resize(record.size() + length(random), static_cast<char>('a' + (n + t) % 26));
                if (channel.Write(record))
                {
                    outcome.accepted.push_back(record);
                    refusedInARow = 0;
                }
                else
                {
                    outcome.refused.push_back(record);
                    ++refusedInARow;
                }
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    return outcomes;
}

// records.log holds exactly the accepted records, each once, whole, each thread's in its order.
void ExpectExactlyTheAccepted(const std::string& bytes, const std::vector<Outcome>& outcomes)
{
    std::vector<std::string> lines;
    ASSERT_TRUE(SplitWholeLines(bytes, lines)) << "records.log does not end with a line feed";
    std::map<std::string, int> seen;
    for (const std::string& line : lines)
        ++seen[line];
    std::size_t accepted = 0;
    for (const Outcome& outcome : outcomes)
    {
        accepted += outcome.accepted.size();
        for (const std::string& record : outcome.accepted)
            EXPECT_EQ(seen[record], 1) << "accepted record " << record.substr(0, 20) << " not once";
        for (const std::string& record : outcome.refused)
            EXPECT_EQ(seen.count(record), 0u) << "refused record " << record.substr(0, 20) << " in the file";
    }
    EXPECT_EQ(lines.size(), accepted) << "lines that are no accepted record (cut or glued ones)";
    // Each writer's records in the order it wrote them.
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < lines.size(); ++i)
        position[lines[i]] = i;
    for (const Outcome& outcome : outcomes)
        for (std::size_t i = 1; i < outcome.accepted.size(); ++i)
            EXPECT_LT(position[outcome.accepted[i - 1]], position[outcome.accepted[i]]);
}

// The seed of the writers' record lengths: HARVEX_DISK_SEED when set (to repeat a run), else a
// new one; printed either way.
unsigned RunSeed()
{
    const char* given = std::getenv("HARVEX_DISK_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : static_cast<unsigned>(std::random_device{}());
    std::cout << "seed " << seed << " (set HARVEX_DISK_SEED to repeat)" << std::endl;
    return seed;
}

std::size_t Total(const std::vector<Outcome>& outcomes, bool accepted)
{
    std::size_t total = 0;
    for (const Outcome& outcome : outcomes)
        total += accepted ? outcome.accepted.size() : outcome.refused.size();
    return total;
}

std::vector<Outcome> Joined(std::vector<Outcome> first, const std::vector<Outcome>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A TCP peer on a loopback port that takes one connection and keeps the records of the
// octet-counted syslog messages it receives.
class CRecordReceiver
{
public:
    CRecordReceiver()
    {
        m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_nListen < 0 || ::bind(m_nListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_nListen, 4) != 0 || ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_nPort = ntohs(address.sin_port);
        m_thread = std::thread([this] { Receive(); });
    }
    ~CRecordReceiver()
    {
        m_bStop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_nListen >= 0)
            ::close(m_nListen);
    }

    int Port() const { return m_nPort; }
    std::vector<std::string> Records() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecRecords;
    }

private:
    void Receive()
    {
        int connection = -1;
        std::string stream;
        while (!m_bStop.load())
        {
            struct pollfd ready = {connection >= 0 ? connection : m_nListen, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            if (connection < 0)
            {
                connection = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            char buffer[65536];
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
            {
                ::close(connection);
                connection = -1;
                continue;
            }
            stream.append(buffer, static_cast<std::size_t>(got));
            Parse(stream);
        }
        if (connection >= 0)
            ::close(connection);
    }
    // "LEN SP <14>1 TIME HOST harvex - - - RECORD", as many as are complete.
    void Parse(std::string& stream)
    {
        static const std::string kBeforeRecord = " harvex - - - ";
        std::size_t at = 0;
        for (;;)
        {
            const std::size_t space = stream.find(' ', at);
            if (space == std::string::npos)
                break;
            const std::size_t length = std::stoul(stream.substr(at, space - at));
            if (stream.size() < space + 1 + length)
                break;
            const std::string message = stream.substr(space + 1, length);
            const std::size_t record = message.find(kBeforeRecord);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecRecords.push_back(record == std::string::npos ? "(no record in " + message + ")"
                                                               : message.substr(record + kBeforeRecord.size()));
            at = space + 1 + length;
        }
        stream.erase(0, at);
    }

    int m_nListen = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_vecRecords;
};

}  // namespace

TEST_P(ChannelDiskFullTest, RefusedRecordsLeaveNothingAndWritingGoesOnWhenRoomReturns)
{
    ASSERT_NO_FATAL_FAILURE(Load());
    const unsigned seed = RunSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));

    const std::vector<Outcome> full = WriteFromThreads(m_channel, 6, seed, "full", 0, 8);
    ASSERT_GT(Total(full, true), 0u);
    ASSERT_GT(Total(full, false), 0u) << "the file system never filled";
    ASSERT_NO_FATAL_FAILURE(ExpectExactlyTheAccepted(AcceptedBytes(m_channel.Records()), full));

    const std::string records = m_channel.Records();
    const std::string channelLog = m_channel.ChannelLog();
    const std::size_t spells = LinesWith(channelLog, "cannot write to " + records).size();
    EXPECT_GE(spells, 1u);

    ASSERT_EQ(::unlink(Filler().c_str()), 0);
    const std::vector<Outcome> after = WriteFromThreads(m_channel, 6, seed + 100, "after", 3, 0);
    EXPECT_EQ(Total(after, false), 0u) << "records refused after the room came back";
    const std::vector<Outcome> all = Joined(full, after);
    ASSERT_NO_FATAL_FAILURE(ExpectExactlyTheAccepted(AcceptedBytes(records), all));

    // Every spell of refusals was reported at its start and at its end, with what it refused.
    const std::size_t started = LinesWith(channelLog, "cannot write to " + records).size();
    EXPECT_GE(started, spells);
    EXPECT_EQ(LinesWith(channelLog, records + " written again after ").size(), started);
    EXPECT_EQ(RefusalsReportedAsEnded(channelLog, records), static_cast<long>(Total(full, false)));

    m_channel.Unload();
    ExpectExactlyTheAccepted(ReadFile(records), all);
}

// records.log is the forwarder's spool: a record cut off again must never reach the collector,
// and the cut must not look to the forwarder like a file emptied in place (which would send
// everything again).
TEST_P(ChannelDiskFullTest, ForwarderSendsEachAcceptedRecordOnceAcrossTheFullDisk)
{
    CRecordReceiver receiver;
    ASSERT_GT(receiver.Port(), 0);
    WriteFile(m_host.file("tavrix/tavrix.json"),
              "{\"forward\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(receiver.Port()) + "}}");
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_TRUE(m_channel.Run());
    const unsigned seed = RunSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));

    const std::vector<Outcome> full = WriteFromThreads(m_channel, 6, seed, "full", 0, 8);
    ASSERT_GT(Total(full, true), 0u);
    ASSERT_GT(Total(full, false), 0u) << "the file system never filled";
    ASSERT_EQ(::unlink(Filler().c_str()), 0);
    const std::vector<Outcome> after = WriteFromThreads(m_channel, 6, seed + 100, "after", 3, 0);
    EXPECT_EQ(Total(after, false), 0u) << "records refused after the room came back";
    const std::vector<Outcome> all = Joined(full, after);
    const std::size_t accepted = Total(all, true);
    ASSERT_TRUE(WaitFor([&] { return receiver.Records().size() >= accepted; }, 30s))
        << receiver.Records().size() << " of " << accepted << " records forwarded";
    m_channel.Unload();

    std::string forwarded;
    for (const std::string& record : receiver.Records())
        forwarded += record + "\n";
    ExpectExactlyTheAccepted(forwarded, all);
    EXPECT_TRUE(LinesWith(m_channel.ChannelLog(), "no longer reaches the forwarded offset").empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, ChannelDiskFullTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// Under a file size limit (RLIMIT_FSIZE, in a child process) a record that would pass it is
// refused and leaves the file as it was, however much of it the file system took; a shorter one
// after it still fits and is written whole.
TEST_P(ChannelModeTest, RecordPastTheSizeLimitIsRefusedAndLeavesTheFileAsItWas)
{
    std::string earlier;
    for (int n = 0; n < 500; ++n)
        earlier += "earlier\n";
    MakeDirectories(m_host.file("tavrix/out"));
    WriteFile(m_channel.Records(), earlier);
    const rlim_t limit = earlier.size() + 300;
    // Loaded here, since copying the library in the child would pass the limit.
    ASSERT_NO_FATAL_FAILURE(Load());
    const std::string fits(100, 'a');
    const std::string tooLong(500, 'b');
    const std::string fitsAfter(50, 'c');

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The default of SIGXFSZ ends the process; ignored, the write fails with EFBIG.
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit bound = {limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &bound) != 0)
            ::_exit(100);
        const int accepted = (m_channel.Write(fits) ? 1 : 0) | (m_channel.Write(tooLong) ? 2 : 0) |
                             (m_channel.Write(fitsAfter) ? 4 : 0);
        m_channel.Unload();
        ::_exit(accepted);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1 | 4) << "bit 1: first accepted, 2: the long one, 4: the last";
    EXPECT_EQ(ReadFile(m_channel.Records()), earlier + fits + "\n" + fitsAfter + "\n");
    const std::vector<std::string> refusals = LinesWith(m_channel.ChannelLog(), "cannot write to " + m_channel.Records());
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find(std::strerror(EFBIG)), std::string::npos) << refusals[0];
    EXPECT_EQ(RefusalsReportedAsEnded(m_channel.ChannelLog(), m_channel.Records()), 1);
}

// A writer that died in the middle of a record left part of it at the end of records.log: the
// part goes before the next record is written, so that the two are never glued into one line.
TEST_P(ChannelModeTest, PartOfARecordLeftAtTheEndIsCutOffBeforeTheNextRecord)
{
    struct Row
    {
        const char* name;
        std::string before;
        std::string after;  // once "next" was written
        bool cut;           // channel.log says that a part was cut off
    };
    const Row rows[] = {
        {"part after whole records", "a\nb\npar", "a\nb\nnext\n", true},
        {"part alone", "par", "next\n", true},
        {"long part after a record", "a\n" + std::string(100000, 'p'), "a\nnext\n", true},
        {"whole records", "a\nb\n", "a\nb\nnext\n", false},
        {"empty file", "", "next\n", false},
    };
    MakeDirectories(m_host.file("tavrix/out"));
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        WriteFile(m_channel.Records(), row.before);
        const std::size_t cutsBefore = LinesWith(m_channel.ChannelLog(), "whose writing was never finished").size();
        ASSERT_NO_FATAL_FAILURE(Load());
        EXPECT_TRUE(m_channel.Write("next"));
        m_channel.Unload();
        EXPECT_EQ(ReadFile(m_channel.Records()), row.after);
        EXPECT_EQ(LinesWith(m_channel.ChannelLog(), "whose writing was never finished").size(), cutsBefore + (row.cut ? 1 : 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ChannelModeTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

#include <dirent.h>

#include "collect/CollectorFixture.h"
#include "platform/FileSystem.h"

using namespace testsupport;

namespace {

std::size_t ThreadCount()
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

}  // namespace

using CollectThread = CollectorFixture;

TEST_F(CollectThread, IndexTextBecomesTrimmedPositions)
{
    struct Row
    {
        const char* name;
        std::string index;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"blanks and an empty entry", " 1 ; 3;;5 ", {"1", "3", "5"}},
        {"empty text", "", {}},
        {"only separators", ";;", {}},
        {"one entry", "0", {"0"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogTaskConfig task = Task();
        task.Index = row.index;
        EXPECT_EQ(MakeCollector(&task)->IndexList(), row.expected);
    }
    EXPECT_EQ(m_log.Count("m_strLogName :current.log", "CCollectTesselLog::refreshPolicy()"), rows.size() + 1);
}

TEST_F(CollectThread, DisabledTaskEndsAtOnce)
{
    LogTaskConfig task = Task();
    task.Enable = false;
    auto collector = MakeCollector(&task);
    collector->start();
    ASSERT_TRUE(collector->WaitForEnd(10000));
    collector->stop();
    EXPECT_EQ(m_log.Count("Enable is false, don't do job this time.", "CollectLogAndUpdate()"), 1u);
    EXPECT_EQ(m_log.Count("thread stop result :1", "CCollectTesselLog::stop"), 1u);
    EXPECT_FALSE(DirectoryExists(m_host.file("data/fw"))) << "a disabled task touches nothing";
}

TEST_F(CollectThread, AStopDuringTheWaitEndsTheThreadAtOnce)
{
    WriteFile(LogFile("current.log"), Lines("a", 0, 3));
    m_collector->start();
    // The first pass is over once its lines are out; the thread then waits 6 s.
    ASSERT_TRUE(WaitFor([&] { return Delivered().size() == 3; }, std::chrono::seconds(10)));
    m_collector->notifyStop();
    EXPECT_TRUE(m_collector->WaitForEnd(3000)) << "the wait is the stop check";
    m_collector->stop();
    EXPECT_EQ(m_log.Count("thread stop result :1"), 1u);
}

TEST_F(CollectThread, ReleaseWaitsForAThreadStillReading)
{
    const std::size_t threadsBefore = ThreadCount();
    MakeDirectories(m_host.file("data/fw"));
    WriteFile(DataFile("fw_1.log"), Lines("a", 0, 30000));
    m_collector->start();
    ASSERT_TRUE(WaitFor([&] { return !Delivered().empty(); }, std::chrono::seconds(10)));
    m_collector->notifyStop();
    m_collector->stop();
    // Deleting now must wait for the thread: it still uses the collector's members.
    m_collector.reset();
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_TRUE(PathExists(DataFile("fw_1.log"))) << "a file cut short stays for the next start";
    EXPECT_LT(Delivered().size(), 30000u);
}

// A collector that cannot catch up at its start (something other than a directory where its
// data directory goes) does not give up: every pass tries again, and once the way is clear it
// collects. Its thread ends only when it is told to stop.
TEST_F(CollectThread, ACatchUpThatFailsIsTriedAgainUntilItWorks)
{
    MakeDirectories(m_host.file("data"));
    WriteFile(m_host.file("data/fw"), "not a directory");
    WriteFile(LogFile("current.log"), Lines("a", 0, 3));
    m_collector->SetPassIntervalForTesting(20);
    m_collector->start();
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("read data error ", "ReadDataFunc") >= 2; },
                        std::chrono::seconds(10)))
        << "the failed catch-up is not tried again";
    EXPECT_TRUE(Delivered().empty()) << "nothing is read before the data directory is caught up";
    EXPECT_FALSE(m_collector->WaitForEnd(0)) << "the thread gave up";

    RemoveFile(m_host.file("data/fw"));
    ASSERT_TRUE(WaitFor([&] { return Delivered().size() == 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(Delivered(), Ids("a", 0, 3));
    m_collector->notifyStop();
    EXPECT_TRUE(m_collector->WaitForEnd(10000));
}

// Only copies of the task's finished files are read and deleted in its data directory; any
// other file found there is logged once and left as it is.
TEST_F(CollectThread, FilesInTheDataDirectoryThatAreNoCopiesAreLeftAlone)
{
    MakeDirectories(m_host.file("data/fw"));
    WriteFile(DataFile("fw_1.log"), Lines("a", 0, 2));
    WriteFile(DataFile("policy.json"), Lines("x", 0, 2));
    WriteFile(DataFile("notes.txt"), Lines("y", 0, 2));
    m_collector->CatchUpDataDir();
    m_collector->CollectPass();
    m_collector->CollectPass();
    EXPECT_EQ(Delivered(), Ids("a", 0, 2));
    EXPECT_FALSE(PathExists(DataFile("fw_1.log")));
    EXPECT_EQ(ReadFile(DataFile("policy.json")), Lines("x", 0, 2));
    EXPECT_EQ(ReadFile(DataFile("notes.txt")), Lines("y", 0, 2));
    EXPECT_EQ(m_log.Count("is left alone: "), 2u) << "one line per foreign file, not one per pass";
}

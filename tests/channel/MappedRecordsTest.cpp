// records.log written through a shared mapping (TAVRIX_MAPPED=records.log), or only counted
// (TAVRIX_COUNTED=records.log): the real channel library loaded with dlopen, crashes made by
// killing a forked child.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.h"

using namespace testsupport;

namespace {

using WriteEntry = int (*)(const char*, std::int32_t);

std::uint64_t SizeOf(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

bool Exists(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// Kilobytes of file pages mapped into this process ("RssFile").
long MappedFileKb()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
    {
        if (word == "RssFile:")
        {
            long kb = 0;
            status >> kb;
            return kb;
        }
    }
    return -1;
}

std::string Record(int n, std::size_t length)
{
    std::string record = std::to_string(n) + ":";
    record.resize(length, static_cast<char>('a' + n % 26));
    return record;
}

// The channel library of a scratch host directory, with `variable` set to "records.log".
class ChannelLibraryTest : public ::testing::Test
{
protected:
    explicit ChannelLibraryTest(const char* variable) : m_variable(variable) {}
    void SetUp() override { ::setenv(m_variable, "records.log", 1); }
    void TearDown() override
    {
        Unload();
        ::unsetenv(m_variable);
    }

    std::string Records() const { return m_host.file("tavrix/out/records.log"); }
    std::string Length() const { return Records() + ".length"; }

    void Load()
    {
        const std::string library = m_host.file("libtavrix.so");
        CopyFile(BinDir() + "/libtavrix.so", library);
        m_library = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_library, nullptr) << ::dlerror();
        m_write = reinterpret_cast<WriteEntry>(::dlsym(m_library, "write"));
        ASSERT_NE(m_write, nullptr);
    }
    // Unloading destroys the channel, which closes its files.
    void Unload()
    {
        if (m_library != nullptr)
            ::dlclose(m_library);
        m_library = nullptr;
        m_write = nullptr;
    }
    bool Write(const std::string& record)
    {
        return m_write(record.data(), static_cast<std::int32_t>(record.size())) == 1;
    }

    // Writes `count` records in a child that is then killed, as a crash of the host would end it.
    void WriteAndCrash(int count, std::size_t length)
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            const std::string library = m_host.file("libtavrix.so");
            void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
            auto write = handle != nullptr ? reinterpret_cast<WriteEntry>(::dlsym(handle, "write")) : nullptr;
            for (int n = 0; write != nullptr && n < count; ++n)
            {
                const std::string record = Record(n, length);
                if (write(record.data(), static_cast<std::int32_t>(record.size())) != 1)
                    ::_exit(3);
            }
            ::raise(SIGKILL);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    }

    const char* m_variable;
    TempDir m_host;
    void* m_library = nullptr;
    WriteEntry m_write = nullptr;
};

class MappedRecordsTest : public ChannelLibraryTest
{
protected:
    MappedRecordsTest() : ChannelLibraryTest("TAVRIX_MAPPED") {}
};

class CountedRecordsTest : public ChannelLibraryTest
{
protected:
    CountedRecordsTest() : ChannelLibraryTest("TAVRIX_COUNTED") {}

    // Lines and bytes "records.log.count" holds; {-1, -1} when it is missing or of another size.
    std::pair<std::int64_t, std::int64_t> Counts() const
    {
        const std::string text = ReadFile(Records() + ".count");
        std::uint64_t counts[2] = {};
        if (text.size() != sizeof counts)
            return {-1, -1};
        std::memcpy(counts, text.data(), sizeof counts);
        return {static_cast<std::int64_t>(counts[0]), static_cast<std::int64_t>(counts[1])};
    }
};

}  // namespace

TEST_F(MappedRecordsTest, ClosedFileHoldsExactlyTheRecordsAfterWhatWasThere)
{
    MakeDirectories(m_host.file("tavrix/out"));
    WriteFile(Records(), "earlier\n");
    ASSERT_NO_FATAL_FAILURE(Load());
    std::string expected = "earlier\n";
    for (const std::string& record : {std::string("t|a%7Cb"), std::string(), std::string(5000, 'x'), std::string("a\0b", 3)})
    {
        ASSERT_TRUE(Write(record));
        expected += record + "\n";
        // While mapped, the file is sized ahead; its accepted part is what the length says.
        std::uint64_t length = 0;
        std::ifstream in(Length(), std::ios::binary);
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(&length), sizeof length));
        EXPECT_EQ(length, expected.size());
        EXPECT_EQ(ReadFile(Records()).substr(0, expected.size()), expected);
    }
    Unload();
    EXPECT_EQ(ReadFile(Records()), expected);
    EXPECT_FALSE(Exists(Length()));
}

TEST_F(MappedRecordsTest, CrashKeepsEveryAcceptedRecordAndTheNextOpenCutsTheTail)
{
    struct Row
    {
        const char* name;
        const char* mappedAfter;  // TAVRIX_MAPPED of the process that opens the file next
    };
    const std::vector<Row> rows = {
        {"next open mapped", "records.log"},
        {"next open writes", ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ::unlink(Records().c_str());
        CopyFile(BinDir() + "/libtavrix.so", m_host.file("libtavrix.so"));
        ::setenv("TAVRIX_MAPPED", "records.log", 1);
        ASSERT_NO_FATAL_FAILURE(WriteAndCrash(3000, 150));

        std::string expected;
        for (int n = 0; n < 3000; ++n)
            expected += Record(n, 150) + "\n";
        const std::string left = ReadFile(Records());
        ASSERT_GT(left.size(), expected.size()) << "sized ahead, and not cut by the crash";
        EXPECT_EQ(left.substr(0, expected.size()), expected);
        EXPECT_EQ(left.find_first_not_of('\0', expected.size()), std::string::npos);
        EXPECT_TRUE(Exists(Length()));

        ::setenv("TAVRIX_MAPPED", row.mappedAfter, 1);
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_TRUE(Write("after"));
        expected += "after\n";
        Unload();
        EXPECT_EQ(ReadFile(Records()), expected);
        EXPECT_FALSE(Exists(Length()));
    }
}

TEST_F(MappedRecordsTest, ConcurrentWritersKeepEveryRecordWholeAcrossGrowth)
{
    constexpr int kThreads = 16;
    constexpr int kPerThread = 3000;
    // 16 * 3000 records of about 500 bytes: more than one growth step of the file, and many
    // steps of pages given back.
    const auto recordOf = [](int thread, int n) {
        const std::size_t length = n % 97 == 0 ? 9000 : 400 + (thread * 31 + n) % 200;
        return std::to_string(thread) + ":" + std::to_string(n) + ":" +
               std::string(length, static_cast<char>('a' + (thread + n) % 26)) + ":end";
    };
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_TRUE(Write("first"));
    const long mappedBefore = MappedFileKb();
    std::vector<std::thread> writers;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int n = 0; n < kPerThread; ++n)
            {
                const std::string record = recordOf(t, n);
                if (m_write(record.data(), static_cast<std::int32_t>(record.size())) != 1)
                    ++failures[t];
            }
        });
    for (auto& writer : writers)
        writer.join();
    const long mappedAfter = MappedFileKb();
    Unload();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    // Pages behind the records are given back, so the process does not keep the file mapped.
    EXPECT_LT(mappedAfter - mappedBefore, 8 * 1024) << "RssFile grew from " << mappedBefore << " kB";

    const auto lines = ReadLines(Records());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
    EXPECT_EQ(lines.front(), "first");
    std::set<std::pair<int, int>> seen;
    std::size_t broken = 0;
    for (std::size_t i = 1; i < lines.size(); ++i)
    {
        int thread = -1, n = -1;
        if (std::sscanf(lines[i].c_str(), "%d:%d:", &thread, &n) != 2 || thread < 0 || thread >= kThreads || n < 0 ||
            n >= kPerThread || lines[i] != recordOf(thread, n) || !seen.insert({thread, n}).second)
            ++broken;
    }
    EXPECT_EQ(broken, 0u);
    EXPECT_EQ(SizeOf(Records()), static_cast<std::uint64_t>(ReadFile(Records()).size()));
}

TEST_F(MappedRecordsTest, OnlyTheListedFileIsMapped)
{
    struct Row
    {
        const char* name;
        const char* variable;
        bool mapped;
    };
    const std::vector<Row> rows = {
        {"listed alone", "records.log", true},
        {"listed among others", "state.log,records.log", true},
        {"not listed", "state.log", false},
        {"a longer name", "records.log2", false},
        {"empty", "", false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ::unlink(Records().c_str());
        ::setenv("TAVRIX_MAPPED", row.variable, 1);
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_TRUE(Write("one"));
        EXPECT_EQ(Exists(Length()), row.mapped);
        EXPECT_EQ(SizeOf(Records()) > 4, row.mapped);
        Unload();
        EXPECT_EQ(ReadFile(Records()), "one\n");
    }
}

TEST_F(CountedRecordsTest, CountsEveryRecordOfManyThreadsAndWritesNoRecord)
{
    ASSERT_NO_FATAL_FAILURE(Load());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::vector<std::thread> writers;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::int64_t> bytes(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
    {
        writers.emplace_back([&, t] {
            for (int n = 0; n < kPerThread; ++n)
            {
                const std::string record = Record(t * kPerThread + n, 1 + static_cast<std::size_t>(n % 300));
                bytes[t] += static_cast<std::int64_t>(record.size());
                failures[t] += Write(record) ? 0 : 1;
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    std::int64_t total = 0;
    for (std::int64_t b : bytes)
        total += b;
    EXPECT_EQ(Counts(), std::make_pair(std::int64_t(kThreads * kPerThread), total));
    EXPECT_FALSE(Exists(Records()));
    // A new channel starts counting afresh.
    Unload();
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_TRUE(Write("again"));
    EXPECT_EQ(Counts(), std::make_pair(std::int64_t(1), std::int64_t(5)));
}

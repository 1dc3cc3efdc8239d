// records.log written through a shared mapping (TAVRIX_MAPPED=records.log), or only counted
// (TAVRIX_COUNTED=records.log): the real channel library loaded with dlopen, crashes made by
// killing a forked child.
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "tests/channel/MappedRecordsFixture.h"

using namespace tavrixtest;

// The file starts with a line that this channel did not write, so the records must go behind it.
// After each write the length file is compared, and after the unload the file itself.
TEST_F(MappedRecordsTest, ClosedFileHoldsExactlyTheRecordsAfterWhatWasThere)
{
    MakeDirectories(m_host.file("tavrix/out"));
    WriteFile(Records(), "earlier\n");
    ASSERT_NO_FATAL_FAILURE(Load());
    std::string expected = "earlier\n";
    // The explicit 3 keeps the NUL inside the last record, and the empty record adds just its
    // newline. With the 8 bytes already there, the lengths read back are 16, 17, 5018 and 5022.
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
    // The checks below need the channel closed: until then the file may be longer than its
    // records.
    Unload();
    EXPECT_EQ(ReadFile(Records()), expected);
    EXPECT_FALSE(Exists(Length()));
}

TEST_F(MappedRecordsTest, ConcurrentWritersKeepEveryRecordWholeAcrossGrowth)
{
    constexpr int kThreads = 16;
    constexpr int kPerThread = 3000;
    // 16 * 3000 records of about 500 bytes: more than one growth step of the file, and many
    // steps of pages given back.
    const auto recordOf = [](int thread, int n) {
        // A record follows from its thread and number alone, so the check at the end can rebuild
        // it. Thread 2 with n 5 gives 400 + 67 = 467 times 'h'; n 0, 97, 194 and so on give 9000
        // letters.
        const std::size_t length = n % 97 == 0 ? 9000 : 400 + (thread * 31 + n) % 200;
        return std::to_string(thread) + ":" + std::to_string(n) + ":" +
               std::string(length, static_cast<char>('a' + (thread + n) % 26)) + ":end";
    };
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_TRUE(Write("first"));
    const long mappedBefore = MappedFileKb();
    std::vector<std::thread> writers;
    // Each thread counts in its own element, read only after the joins, so no lock is needed.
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
    // Taken before the unload, which would drop the mapping and hide any growth.
    const long mappedAfter = MappedFileKb();
    Unload();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    // Pages behind the records are given back, so the process does not keep the file mapped
    // (where the system shows it).
    if (mappedBefore >= 0)
    {
        EXPECT_LT(mappedAfter - mappedBefore, 8 * 1024) << "RssFile grew from " << mappedBefore << " kB";
    }

    const auto lines = ReadLines(Records());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
    EXPECT_EQ(lines.front(), "first");
    std::set<std::pair<int, int>> seen;
    std::size_t broken = 0;
    for (std::size_t i = 1; i < lines.size(); ++i)
    {
        int thread = -1, n = -1;
        // The insert fails for a pair seen before. Together with the 48001 lines asserted above,
        // no broken line means that each pair came exactly once; the order between threads is left
        // open.
        if (std::sscanf(lines[i].c_str(), "%d:%d:", &thread, &n) != 2 || thread < 0 || thread >= kThreads || n < 0 ||
            n >= kPerThread || lines[i] != recordOf(thread, n) || !seen.insert({thread, n}).second)
            ++broken;
    }
    EXPECT_EQ(broken, 0u);
    EXPECT_EQ(SizeOf(Records()), static_cast<std::uint64_t>(ReadFile(Records()).size()));
}

// records.log is mapped unless TAVRIX_WRITE lists it; TAVRIX_MAPPED may list it too.
TEST_F(MappedRecordsTest, RecordsAreMappedUnlessTheWriteVariableListsThem)
{
    struct Row
    {
        const char* name;
        const char* mappedVariable;
        const char* writeVariable;
        bool mapped;
    };
    const std::vector<Row> rows = {
        {"neither set", nullptr, nullptr, true},
        {"listed as mapped", "records.log", nullptr, true},
        {"listed alone to write", nullptr, "records.log", false},
        {"listed among others to write", nullptr, "state.log,records.log", false},
        {"another file to write", nullptr, "state.log", true},
        {"a longer name to write", nullptr, "records.log2", true},
        {"empty", nullptr, "", true},
        {"listed in both", "records.log", "records.log", false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        RemoveChannelFile(Records());
        const auto set = [](const char* name, const char* value) {
            if (value != nullptr)
                SetTestVariable(name, value);
            else
                UnsetTestVariable(name);
        };
        set("TAVRIX_MAPPED", row.mappedVariable);
        set("TAVRIX_WRITE", row.writeVariable);
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_TRUE(Write("one"));
        EXPECT_EQ(Exists(Length()), row.mapped);
        EXPECT_EQ(SizeOf(Records()) > 4, row.mapped);
        Unload();
        EXPECT_EQ(ReadFile(Records()), "one\n");
    }
    UnsetTestVariable("TAVRIX_WRITE");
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
                // Record cuts or pads to the length asked for, so sizes run from 1 to 300 whatever
                // the number: 15000 at length 1 is just "1".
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
    // Read while the library is still loaded. Each thread adds 16 * 45150 + 20100 = 742500 bytes,
    // so 20000 records and 2970000 bytes are expected, newlines not counted.
    EXPECT_EQ(Counts(), std::make_pair(std::int64_t(kThreads * kPerThread), total));
    EXPECT_FALSE(Exists(Records()));
    // A new channel starts counting afresh.
    Unload();
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_TRUE(Write("again"));
    EXPECT_EQ(Counts(), std::make_pair(std::int64_t(1), std::int64_t(5)));
}

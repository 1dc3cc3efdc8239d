// records.log written through a shared mapping (TAVRIX_MAPPED=records.log), or only counted
// (TAVRIX_COUNTED=records.log): the real channel library loaded with dlopen, crashes made by
// killing a forked child.
// POSIX by nature: the crash is a forked child killed with SIGKILL.
#include <algorithm>
#include <csignal>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/channel/MappedRecordsFixture.h"

using namespace tavrixtest;

namespace {

class MappedRecordsCrashTest : public MappedRecordsTest
{
protected:
    // Writes `count` records in a child that is then killed, as a crash of the host would end it.
    void WriteAndCrash(int count, std::size_t length)
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            const std::string library = m_host.file(LibraryFileName("tavrix"));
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

};

}  // namespace

TEST_F(MappedRecordsCrashTest, CrashKeepsEveryAcceptedRecordAndTheNextOpenCutsTheTail)
{
    struct Row
    {
        const char* name;
        const char* variableAfter;  // listing records.log for the process that opens the file next
    };
    const std::vector<Row> rows = {
        {"next open mapped", "TAVRIX_MAPPED"},
        {"next open writes", "TAVRIX_WRITE"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        RemoveChannelFile(Records());
        CopyFile(BinDir() + "/libtavrix.so", m_host.file("libtavrix.so"));
        SetTestVariable("TAVRIX_MAPPED", "records.log");
        ASSERT_NO_FATAL_FAILURE(WriteAndCrash(3000, 150));

        std::string expected;
        for (int n = 0; n < 3000; ++n)
            expected += Record(n, 150) + "\n";
        const std::string left = ReadFile(Records());
        ASSERT_GT(left.size(), expected.size()) << "sized ahead, and not cut by the crash";
        EXPECT_EQ(left.substr(0, expected.size()), expected);
        EXPECT_EQ(left.find_first_not_of('\0', expected.size()), std::string::npos);
        EXPECT_TRUE(Exists(Length()));

        SetTestVariable(row.variableAfter, "records.log");
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_TRUE(Write("after"));
        expected += "after\n";
        Unload();
        UnsetTestVariable(row.variableAfter);
        EXPECT_EQ(ReadFile(Records()), expected);
        EXPECT_FALSE(Exists(Length()));
    }
}

// Someone else cuts records.log, or its length, short while the channel has it mapped: the
// pages past the cut go with it, and a copy into them would end the process. The channel
// notices at the next record, says so, and goes on at the file's new end: every record it
// accepted that the cut left in the file stays, and none is written twice.
TEST_F(MappedRecordsTest, AFileCutShortUnderTheMappingIsNoticedAtTheNextRecordAndTheHostGoesOn)
{
    struct Row
    {
        const char* name;
        const char* file;     // cut, in out/
        long cutFromEnd;      // the cut, from the end of the accepted records (negative: into them)
        const char* logged;   // what channel.log gains
    };
    const std::vector<Row> rows = {
        {"records.log emptied", "records.log", -1000000, "records.log was cut short by someone else"},
        {"into the last record", "records.log", -3, "records.log was cut short by someone else"},
        {"at the end of the records", "records.log", 0, "records.log was cut short by someone else"},
        {"into the part sized ahead", "records.log", 100, "records.log was cut short by someone else"},
        {"the length emptied", "records.log.length", -1000000, "records.log.length was cut short by someone else"},
    };
    const std::string log = m_host.file("tavrix/channel.log");
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        RemoveChannelFile(Records());
        RemoveChannelFile(log);
        ASSERT_NO_FATAL_FAILURE(Load());
        std::string accepted;
        for (int n = 0; n < 20; ++n)
        {
            ASSERT_TRUE(Write(Record(n, 40)));
            accepted += Record(n, 40) + "\n";
        }
        std::string expected = accepted;
        const std::string cut = m_host.file("tavrix/out/" + std::string(row.file));
        if (std::string(row.file) == "records.log")
        {
            const long size = std::max(0L, static_cast<long>(accepted.size()) + row.cutFromEnd);
            ASSERT_EQ(::truncate(cut.c_str(), size), 0);
            if (static_cast<std::size_t>(size) < accepted.size())
            {
                expected.resize(static_cast<std::size_t>(size));
                expected.resize(expected.rfind('\n') == std::string::npos ? 0 : expected.rfind('\n') + 1);
            }
        }
        else
        {
            ASSERT_EQ(::truncate(cut.c_str(), 0), 0);
        }
        // Longer than what is left of the file's room, so that even the cut into the part
        // sized ahead is reached.
        for (int n = 20; n < 30; ++n)
        {
            ASSERT_TRUE(Write(Record(n, 150))) << "record " << n;
            expected += Record(n, 150) + "\n";
        }
        // Noticed at the latest when the channel closes the file.
        Unload();
        const std::vector<std::string> lines = ReadLines(log);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(row.logged) != std::string::npos; }),
                  1)
            << ReadFile(log);
        EXPECT_EQ(ReadFile(Records()), expected);
        EXPECT_FALSE(Exists(Length()));
    }
}

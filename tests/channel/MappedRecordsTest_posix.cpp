// records.log written through a shared mapping (TAVRIX_MAPPED=records.log), or only counted
// (TAVRIX_COUNTED=records.log): the real channel library loaded with dlopen, crashes made by
// killing a forked child.
// POSIX by nature: the crash is a forked child killed with SIGKILL.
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
        const char* mappedAfter;  // TAVRIX_MAPPED of the process that opens the file next
    };
    const std::vector<Row> rows = {
        {"next open mapped", "records.log"},
        {"next open writes", ""},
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

        SetTestVariable("TAVRIX_MAPPED", row.mappedAfter);
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_TRUE(Write("after"));
        expected += "after\n";
        Unload();
        EXPECT_EQ(ReadFile(Records()), expected);
        EXPECT_FALSE(Exists(Length()));
    }
}


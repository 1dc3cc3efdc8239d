// The forwarded-place file where POSIX alone can make the fault: a FIFO in its place, and a
// file size limit that lets a save write only part of the offset.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel/ForwardedOffset.h"
#include "support/TestSupport.h"
#include "ForwardedOffsetLoad.h"

using namespace testsupport;
using namespace forwardedoffsettest;
using namespace std::string_literals;

namespace {

// Lets a process write at most `bytes` into any file, and a write past that come back short
// instead of ending the process.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_limitBefore);
        m_pfnBefore = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = m_limitBefore;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_limitBefore);
        std::signal(SIGXFSZ, m_pfnBefore);
    }

private:
    struct rlimit m_limitBefore = {};
    void (*m_pfnBefore)(int) = SIG_DFL;
};

}  // namespace

TEST(ForwardedOffsetPosixTest, LoadOfWhatIsNotAnOffsetFileSaysWhich)
{
    TempDir dir;
    WriteFile(dir.file("plain"), "1\n");
    MakeDirectories(dir.file("directory"));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_STREQ(StatusName(Load(dir.file("missing")).status), "Absent");
    const Loaded underAFile = Load(dir.file("plain/offset"));
    EXPECT_STREQ(StatusName(underAFile.status), "Unreadable");
    EXPECT_FALSE(underAFile.failure.empty());
    EXPECT_STREQ(StatusName(Load(dir.file("directory")).status), "Invalid");
    Loaded fromFifo{};
    EXPECT_TRUE(ReturnsWithoutAFifoWriter(fifo, [&] { fromFifo = Load(fifo); }));
    EXPECT_STREQ(StatusName(fromFifo.status), "Invalid");
    EXPECT_EQ(fromFifo.offset, 0u);
}

TEST(ForwardedOffsetPosixTest, ASaveTheDiskTakesInPartLeavesTheOldOffset)
{
    TempDir dir;
    const std::string path = dir.file("records.log.forwarded");
    std::string failure;
    ASSERT_TRUE(SaveForwardedPlace(path, 2, 4096, failure)) << failure;
    {
        // The disk takes only three bytes of the next place.
        const FileSizeLimit limit(3);
        failure.clear();
        EXPECT_FALSE(SaveForwardedPlace(path, 2, 123456789, failure));
        EXPECT_FALSE(failure.empty());
    }
    EXPECT_EQ(ReadFile(path), "2 4096\n");
}

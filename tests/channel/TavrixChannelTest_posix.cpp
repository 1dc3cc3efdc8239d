#include "tests/channel/TavrixChannelFixture.h"

// POSIX by nature: threads and descriptors are counted in /proc/self, and the library's own
// unload (dlclose) joins its threads. The Windows counterparts are in TavrixChannelTest_win32.cpp.
// An exception that a callback throws into the channel crosses from one module into another: a
// Windows build links each module with a runtime of its own, whose unwinder does not see the
// other's frames, so there it ends the process whatever the channel catches (the module's own
// callback catches everything itself).
#include <stdexcept>

#include <dlfcn.h>
#include <unistd.h>

using namespace tavrixtest;

namespace {

// This process's threads and descriptors, as the support counts another process's.
std::size_t ThreadCount()
{
    return static_cast<std::size_t>(testsupport::ProcessThreadCount(::getpid()));
}

std::size_t DescriptorCount()
{
    return static_cast<std::size_t>(testsupport::ProcessDescriptorCount(::getpid()));
}

}  // namespace

// --- threads, descriptors and unload ----------------------------------------------------

TEST_F(TavrixChannelTest, ASecondRunStartsNoSecondThread)
{
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_EQ(m_add("Harvex", 6, &m_callback), 1);
    const std::size_t before = ThreadCount();

    // The delivery thread, the watch of tavrix.json and the metrics thread.
    ASSERT_EQ(m_run(), 1);
    EXPECT_EQ(ThreadCount(), before + 3);
    ASSERT_EQ(m_run(), 1);
    ASSERT_EQ(m_run(), 1);
    EXPECT_EQ(ThreadCount(), before + 3);
}

TEST_F(TavrixChannelTest, UnloadEndsTheThreadAndClosesEveryFile)
{
    const std::size_t threadsBefore = ThreadCount();
    const std::size_t descriptorsBefore = DescriptorCount();

    WritePolicy(R"({"id": 1, "version": 1, "content": "a"})");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForDeliveries(1));
    ASSERT_EQ(m_write("r", 1), 1);
    ASSERT_EQ(m_sendState(1, 1, 4, "1", 1), 1);
    EXPECT_GT(DescriptorCount(), descriptorsBefore);
    EXPECT_EQ(ThreadCount(), threadsBefore + 3) << "the delivery thread, the watch of tavrix.json and the metrics thread";

    Unload();
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }, 5s)) << ThreadCount();
    EXPECT_EQ(DescriptorCount(), descriptorsBefore);
    EXPECT_EQ(::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
}

TEST_F(TavrixChannelTest, LoadAndUnloadAgainLeaksNothing)
{
    const std::size_t threadsBefore = ThreadCount();
    const std::size_t descriptorsBefore = DescriptorCount();
    WritePolicy(R"({"id": 1, "version": 1, "content": "a"})");
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        CRecordingCallback callback;
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_EQ(m_add("Harvex", 6, &callback), 1);
        ASSERT_EQ(m_run(), 1);
        // Each fresh load looks again and delivers what is there.
        ASSERT_TRUE(WaitFor([&] { return callback.Count() == 1; }, kDeliveryTimeout));
        ASSERT_EQ(m_write("r", 1), 1);
        Unload();
        ASSERT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }, 5s));
        ASSERT_EQ(DescriptorCount(), descriptorsBefore);
    }
    EXPECT_EQ(ReadRecordLines(HomeFile("out/records.log")).size(), 3u);
}


TEST_F(TavrixChannelTest, ACallbackThatThrowsDoesNotEndDelivery)
{
    m_callback.onPolicy = [](const PolicyResult& policy) {
        if (policy.version == 1)
            throw std::runtime_error("refused on purpose");
    };
    WritePolicy(R"({"id": 1, "version": 1, "content": "a"})");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return LogLinesWith("failed: refused on purpose") == 1; }, kDeliveryTimeout));

    WritePolicy(R"({"id": 1, "version": 2, "content": "b"})");
    ASSERT_TRUE(WaitForDeliveries(2));
    EXPECT_EQ(m_callback.Last().content, "b");
}


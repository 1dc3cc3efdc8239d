// Unloading the channel on Windows, where the unload runs under the loader lock and cannot wait
// for the channel's threads: "stop" joins them, and a library freed without it stays loaded
// for them instead of pulling their code from under them.
#include <windows.h>

#include "tests/channel/TavrixChannelFixture.h"

using namespace tavrixtest;

namespace {

int OwnThreadCount()
{
    return ProcessThreadCount(static_cast<long>(::GetCurrentProcessId()));
}

bool IsLoaded(const std::string& path)
{
    std::wstring wide(path.begin(), path.end());
    for (wchar_t& c : wide)
        if (c == L'/')
            c = L'\\';
    return ::GetModuleHandleW(wide.c_str()) != nullptr;
}

}  // namespace

TEST_F(TavrixChannelTest, StopEndsTheThreadAndTheUnloadThenUnloadsTheLibrary)
{
    WritePolicy(R"({"id": 1, "version": 1, "content": "a"})");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForDeliveries(1));
    ASSERT_EQ(m_write("r", 1), 1);
    // Counted once the channel runs: the system starts threads of its own along the way.
    const int threadsRunning = OwnThreadCount();
    ASSERT_GT(threadsRunning, 3);
    // Three of them are the channel's: the delivery thread, the watch of tavrix.json and the
    // metrics thread.

    ASSERT_EQ(m_stop(), 1);
    EXPECT_TRUE(WaitFor([&] { return OwnThreadCount() == threadsRunning - 3; }, 5s)) << OwnThreadCount();
    // Records still go in after the stop; only the threads are gone.
    EXPECT_EQ(m_write("after stop", 10), 1);
    FreeDynamicLibrary(m_library);
    m_library = nullptr;
    EXPECT_FALSE(IsLoaded(LibraryPath())) << "the library stayed loaded";
    // Closed: the file can go.
    EXPECT_TRUE(RemoveChannelFile(HomeFile("out/records.log")));
}

TEST_F(TavrixChannelTest, AnUnloadWithoutStopKeepsTheLibraryForItsThread)
{
    WritePolicy(R"({"id": 1, "version": 1, "content": "a"})");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForDeliveries(1));
    const int threadsRunning = OwnThreadCount();

    FreeDynamicLibrary(m_library);
    m_library = nullptr;
    // The delivery thread still runs the library's code, so the code must still be there.
    EXPECT_TRUE(IsLoaded(LibraryPath()));
    EXPECT_EQ(OwnThreadCount(), threadsRunning);
    // And it still works: a changed policy is delivered.
    WritePolicy(R"({"id": 1, "version": 2, "content": "b"})");
    EXPECT_TRUE(WaitForDeliveries(2));

    // Loaded again, it is the same channel; its "stop" ends the thread and lets it go.
    m_library = LoadDynamicLibrary(LibraryPath());
    ASSERT_NE(m_library, nullptr) << LastLibraryError();
    const auto stop = reinterpret_cast<StopEntry>(FindLibraryExport(m_library, "stop"));
    ASSERT_NE(stop, nullptr);
    ASSERT_EQ(stop(), 1);
    // The delivery thread, the watch of tavrix.json and the metrics thread end.
    EXPECT_TRUE(WaitFor([&] { return OwnThreadCount() == threadsRunning - 3; }, 5s)) << OwnThreadCount();
    FreeDynamicLibrary(m_library);
    m_library = nullptr;
    EXPECT_FALSE(IsLoaded(LibraryPath()));
}

// The library's four entry points and its lifetime. No <unistd.h> here: the entry point
// "write" shares its name with the system call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "channel/ChannelHome.h"
#include "channel/TavrixChannel.h"
#include "platform/Export.h"
#include "platform/LibraryPath.h"

#define TAVRIX_ENTRY extern "C" HARVEX_EXPORT

namespace {

// The channel is made on the first call and destroyed when the library is unloaded, or at
// the very end of the process. Collector threads of the host may still call in at that
// point, so each call is counted and the channel goes only once no call is running; calls
// that come later fail.
std::atomic<CTavrixChannel*> g_pChannel{nullptr};
std::atomic<int> g_nCallsRunning{0};
std::atomic<bool> g_bClosing{false};
std::atomic<bool> g_bStopped{false};  // "stop" joined the channel's threads
std::atomic<bool> g_bHeld{false};     // "run" holds the library loaded for its threads
std::mutex g_channelMutex;

class CEntryCall
{
public:
    CEntryCall()
    {
        g_nCallsRunning.fetch_add(1);
        if (!g_bClosing.load())
            m_pChannel = TheChannel();
    }
    ~CEntryCall() { g_nCallsRunning.fetch_sub(1); }
    CEntryCall(const CEntryCall&) = delete;
    CEntryCall& operator=(const CEntryCall&) = delete;

    CTavrixChannel* Channel() const { return m_pChannel; }

private:
    static CTavrixChannel* TheChannel()
    {
        CTavrixChannel* channel = g_pChannel.load(std::memory_order_acquire);
        if (channel != nullptr)
            return channel;
        std::lock_guard<std::mutex> lock(g_channelMutex);
        channel = g_pChannel.load(std::memory_order_acquire);
        if (channel == nullptr)
        {
            channel = new CTavrixChannel(FindChannelHome());
            g_pChannel.store(channel, std::memory_order_release);
        }
        return channel;
    }

    CTavrixChannel* m_pChannel = nullptr;
};

void StopDelivery()
{
    std::lock_guard<std::mutex> lock(g_channelMutex);
    if (CTavrixChannel* channel = g_pChannel.load())
        channel->StopDelivery();
}

// Made on the first "run", so that at exit its destructor runs before those of the host's
// static objects made earlier (which the callback uses). A static object rather than
// atexit(): its destructor is tied to this library and also runs when it is unloaded.
class CDeliveryStopAtExit
{
public:
    ~CDeliveryStopAtExit()
    {
        if (UnloadMayWaitForThreads())
            StopDelivery();
    }
};

// Runs when the library is unloaded and, at exit, after every exit handler.
__attribute__((destructor)) void CloseChannel()
{
    if (!UnloadMayWaitForThreads())
    {
        // Nothing here may wait. A channel whose threads "stop" ended and that no call uses is
        // closed; any other is left as it is: its threads still run (the library stays loaded
        // for them, see "run"), or the process is ending and they are gone. Its files then
        // stay as after a crash, which their next open repairs.
        g_bClosing.store(true);
        std::lock_guard<std::mutex> lock(g_channelMutex);
        if (g_bStopped.load() && g_nCallsRunning.load() == 0)
            delete g_pChannel.exchange(nullptr);
        return;
    }
    StopDelivery();
    g_bClosing.store(true);
    while (g_nCallsRunning.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(g_channelMutex);
    delete g_pChannel.exchange(nullptr);
}

}  // namespace

TAVRIX_ENTRY int add(const char* tag, std::int32_t length, COnPolicyResultCallback* cb)
{
    if (length < 0 || (tag == nullptr && length > 0))
        return 0;
    CEntryCall call;
    if (call.Channel() == nullptr)
        return 0;
    const std::string name = tag == nullptr ? std::string() : std::string(tag, static_cast<std::size_t>(length));
    return call.Channel()->Add(name, cb) ? 1 : 0;
}

TAVRIX_ENTRY int run()
{
    CEntryCall call;
    if (call.Channel() == nullptr)
        return 0;
    static CDeliveryStopAtExit s_stopAtExit;
    const bool running = call.Channel()->Run();
    // Where unloading cannot wait for the threads, they keep the library loaded until "stop".
    if (!g_bStopped.load() && !g_bHeld.exchange(true))
        HoldLibraryOf(reinterpret_cast<const void*>(&StopDelivery));
    return running ? 1 : 0;
}

// Ends the delivery and forwarding threads and waits for them; "write" and "sendState" go on
// working, and no thread starts again. The loader of the library calls it before unloading it:
// where the unload itself cannot wait for threads (Windows), this is the one place they are
// joined. Not to be called from the policy callback.
TAVRIX_ENTRY int stop()
{
    g_bStopped.store(true);
    StopDelivery();
    if (g_bHeld.exchange(false))
        ReleaseLibraryHold();
    return 1;
}

TAVRIX_ENTRY int write(const char* data, std::int32_t length)
{
    if (data == nullptr || length < 0)
        return 0;
    CEntryCall call;
    if (call.Channel() == nullptr)
        return 0;
    return call.Channel()->Write(data, static_cast<std::size_t>(length)) ? 1 : 0;
}

TAVRIX_ENTRY int sendState(std::int32_t id, std::int32_t version, std::int32_t code, const char* time,
                           std::int32_t length)
{
    if (time == nullptr || length < 0)
        return 0;
    CEntryCall call;
    if (call.Channel() == nullptr)
        return 0;
    return call.Channel()->SendState(id, version, code, std::string(time, static_cast<std::size_t>(length))) ? 1 : 0;
}

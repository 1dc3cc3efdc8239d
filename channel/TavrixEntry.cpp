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

#define TAVRIX_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

// The channel is made on the first call and destroyed when the library is unloaded, or at
// the very end of the process. Collector threads of the host may still call in at that
// point, so each call is counted and the channel goes only once no call is running; calls
// that come later fail.
std::atomic<CTavrixChannel*> g_pChannel{nullptr};
std::atomic<int> g_nCallsRunning{0};
std::atomic<bool> g_bClosing{false};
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
    ~CDeliveryStopAtExit() { StopDelivery(); }
};

// Runs when the library is unloaded and, at exit, after every exit handler.
__attribute__((destructor)) void CloseChannel()
{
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
    return call.Channel()->Run() ? 1 : 0;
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

/*
 * Wraps the channel library behind two adapters, one for the service and one for the collectors,
 * each with its own handle and entry pointers. Loading looks up the entries by name, and each call
 * is passed on only if its entry was found. Unloading clears the handle and pointers, after which
 * calls return false until the next load.
 */
#include "entry/TavrixAdapter.h"

#include <ctime>

#include "CommonUtil/PathHelpers.h"
#include "platform/ModuleEntry.h"
#include "platform/NativePath.h"

namespace {

// Their constructors load the library during static initialisation, before RunService is called.
CTavrixAdapter g_serviceAdapter;
CTavrixAdapter g_collectorsAdapter;

}  // namespace

CTavrixAdapter& CTavrixAdapter::ServiceAdapter()
{
    return g_serviceAdapter;
}

CTavrixAdapter& CTavrixAdapter::CollectorsAdapter()
{
    return g_collectorsAdapter;
}

std::string ChannelLibraryPath()
{
    return GetHostDirectory() + "\\" + LibraryFileName("tavrix");
}

CTavrixAdapter::CTavrixAdapter()
{
    Load();
}

CTavrixAdapter::~CTavrixAdapter()
{
    // Where the unload of a library runs under the loader's lock, releasing the channel here
    // would run its own exit handlers, which wait for its threads, inside ours: the reference is
    // left to the end of the process (StopService releases it in good time).
    if (LibraryExitMayWaitForThreads())
        Unload();
}

bool CTavrixAdapter::Load()
{
    if (m_bLoaded)
        return true;
    m_hLibrary = LoadDynamicLibrary(NativePath(ChannelLibraryPath()));
    if (m_hLibrary != nullptr)
    {
        // An export that is not found does not fail the load: the adapter still counts as loaded,
        // and each method tests its own pointer before the call.
        m_pfnAdd = reinterpret_cast<AddEntry>(FindLibraryExport(m_hLibrary, "add"));
        m_pfnRun = reinterpret_cast<RunEntry>(FindLibraryExport(m_hLibrary, "run"));
        m_pfnWrite = reinterpret_cast<WriteEntry>(FindLibraryExport(m_hLibrary, "write"));
        m_pfnSendState = reinterpret_cast<SendStateEntry>(FindLibraryExport(m_hLibrary, "sendState"));
        m_pfnStop = reinterpret_cast<StopEntry>(FindLibraryExport(m_hLibrary, "stop"));
        m_bLoaded = true;
    }
    else
    {
        m_bLoaded = false;
    }
    return m_bLoaded;
}

bool CTavrixAdapter::Unload()
{
    if (m_hLibrary != nullptr)
    {
        try
        {
            // An exception is swallowed here so that the fields below are still cleared and none
            // leaves the destructor.
            FreeDynamicLibrary(m_hLibrary);
        }
        catch (...)
        {
        }
    }
    // With the handle null, a second Unload, such as the destructor's after StopService, frees
    // nothing.
    m_hLibrary = nullptr;
    m_pfnAdd = nullptr;
    m_pfnRun = nullptr;
    m_pfnWrite = nullptr;
    m_pfnSendState = nullptr;
    m_pfnStop = nullptr;
    m_bLoaded = false;
    return true;
}

bool CTavrixAdapter::AddCallback(std::string tag, COnPolicyResultCallback* callback)
{
    if (callback == nullptr || !m_bLoaded)
        return false;
    bool result = false;
    if (m_pfnAdd != nullptr)
        result = m_pfnAdd(tag.data(), static_cast<std::int32_t>(tag.size()), callback) != 0;
    // Runs the channel whatever the registration gave; the result returned is that of the
    // registration alone.
    Run();
    return result;
}

bool CTavrixAdapter::Run()
{
    if (m_pfnRun != nullptr && m_bLoaded)
        return m_pfnRun() != 0;
    return false;
}

bool CTavrixAdapter::Stop()
{
    // Also false when the library has no "stop" entry; StopModule then releases the channel only
    // where LibraryExitMayWaitForThreads() holds.
    if (m_pfnStop != nullptr && m_bLoaded)
        return m_pfnStop() != 0;
    return false;
}

bool CTavrixAdapter::Write(const char* data, std::int32_t length)
{
    if (data == nullptr || !m_bLoaded)
        return false;
    if (m_pfnWrite != nullptr)
        return m_pfnWrite(data, length) != 0;
    return false;
}

bool CTavrixAdapter::SendState(std::int32_t id, std::int32_t version, std::int32_t code)
{
    // The time goes as decimal text with its length: 1700000000 is passed as 10 characters.
    const std::string now = std::to_string(static_cast<std::uint32_t>(std::time(nullptr)));
    // Testing the pointer is enough without m_bLoaded, as Unload sets it to null.
    if (m_pfnSendState != nullptr)
        return m_pfnSendState(id, version, code, now.data(), static_cast<std::int32_t>(now.size())) != 0;
    return false;
}

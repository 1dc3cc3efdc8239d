/*
 * Finds the folder of the library that holds a given address, and keeps such a library loaded on
 * request. HoldLibraryOf stores its reference in g_hHeld, and ReleaseLibraryHold takes it out
 * again. Both swap the handle atomically, so a stored reference is freed once at most.
 */
#include "platform/LibraryPath.h"

#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/ChannelText_win32.h"

namespace {

std::atomic<HMODULE> g_hHeld{nullptr};

}  // namespace

std::string LibraryDirectoryOf(const void* address)
{
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module))
        return std::string();
    std::vector<wchar_t> name(MAX_PATH);
    for (;;)
    {
        const DWORD length = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0)
            return std::string();
        // A length equal to the buffer size means the name was cut off, so the buffer doubles:
        // 260, 520 and so on.
        if (length < name.size())
        {
            name.resize(length);
            break;
        }
        if (name.size() >= 32768)
            return std::string();
        name.resize(name.size() * 2);
    }
    std::size_t separator = name.size();
    while (separator > 0 && name[separator - 1] != L'\\' && name[separator - 1] != L'/')
        --separator;
    if (separator == 0)
        return std::string();
    // The separator itself is kept: "C:\a\b.dll" gives "C:\a\".
    return ChannelUtf8Text(name.data(), static_cast<int>(separator));
}

bool UnloadMayWaitForThreads()
{
    return false;
}

void HoldLibraryOf(const void* address)
{
    HMODULE module = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &module))
    {
        // A second hold replaces the first, whose reference is given back here.
        if (HMODULE earlier = g_hHeld.exchange(module))
            ::FreeLibrary(earlier);
    }
}

void ReleaseLibraryHold()
{
    if (HMODULE module = g_hHeld.exchange(nullptr))
        ::FreeLibrary(module);
}

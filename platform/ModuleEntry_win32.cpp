#include "platform/ModuleEntry.h"

#include <windows.h>

namespace {

HINSTANCE g_hInstance = nullptr;

}  // namespace

// The module's entry point. It lives in a static library: ModuleInstanceHandle below, which the
// module's start-up calls, is what makes the linker take this object, and with it this DllMain
// rather than the runtime's default one.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
        g_hInstance = instance;
    return TRUE;
}

LibraryHandle ModuleInstanceHandle()
{
    return reinterpret_cast<LibraryHandle>(g_hInstance);
}

bool LibraryExitMayWaitForThreads()
{
    // A DLL's static destructors run in its DllMain's process detach, under the loader lock: at
    // process end the other threads are already gone, at FreeLibrary they would need the lock.
    return false;
}

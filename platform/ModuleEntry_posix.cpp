#include "platform/ModuleEntry.h"

namespace {

LibraryHandle g_hModule = nullptr;

// The loader tells a shared object nothing when it attaches it: a static object of the object
// itself does, at its load, before anyone can call into it.
struct CModuleAttach
{
    CModuleAttach() { g_hModule = OwnModuleHandle(&g_hModule); }
} g_moduleAttach;

}  // namespace

LibraryHandle ModuleInstanceHandle()
{
    return g_hModule;
}

bool LibraryExitMayWaitForThreads()
{
    return true;
}

#pragma once
#include "platform/DynamicLibrary.h"

// The module's own handle, as the loader gave it when it attached the module; null before then
// and in a program that links the module's code directly instead of loading it.
LibraryHandle ModuleInstanceHandle();

// Whether a library's exit-time handlers (its static destructors and atexit handlers, run when
// the process ends or the library is unloaded) may wait for a thread to end or unload another
// library. False where the loader runs them under its own lock, which an ending thread needs
// too: the wait would never end.
bool LibraryExitMayWaitForThreads();

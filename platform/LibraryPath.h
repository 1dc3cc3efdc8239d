#pragma once
#include <string>

// The folder, as an absolute path in UTF-8 ending in a separator, of the loaded library or
// program whose code contains `address`. Empty when it cannot be found.
std::string LibraryDirectoryOf(const void* address);

// Whether code that runs while a library is unloaded (its static destructors) may wait for the
// library's own threads to end. True on POSIX. False on Windows, where that code runs under
// the loader lock, which an ending thread needs: the wait would never end. At process exit
// Windows has already ended every other thread, in whatever call it was.
bool UnloadMayWaitForThreads();

// Takes one reference on the library containing `address`, so that it stays loaded while
// threads of its own run even if its loader frees it; ReleaseLibraryHold gives it back (from a
// call into the library while its loader still holds its own reference). Needed only where an
// unload cannot wait for those threads (see UnloadMayWaitForThreads); elsewhere both do nothing.
void HoldLibraryOf(const void* address);
void ReleaseLibraryHold();

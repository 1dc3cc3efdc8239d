#include "platform/LibraryPath.h"

#include <climits>
#include <cstdlib>

#include <dlfcn.h>

std::string LibraryDirectoryOf(const void* address)
{
    Dl_info info = {};
    if (::dladdr(const_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr)
        return std::string();

    const std::string file = info.dli_fname;
    const std::size_t slash = file.rfind('/');
    std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    // A relative load path would change meaning with the working directory.
    char resolved[PATH_MAX];
    if (::realpath(directory.c_str(), resolved) != nullptr)
        directory = resolved;
    if (directory != "/")
        directory += '/';
    return directory;
}

bool UnloadMayWaitForThreads()
{
    return true;
}

// The library's destructors join its threads before its code goes away.
void HoldLibraryOf(const void*) {}

void ReleaseLibraryHold() {}

#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

LibraryHandle LoadDynamicLibrary(const std::string& path)
{
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* FindLibraryExport(LibraryHandle library, const char* name)
{
    if (library == nullptr || name == nullptr)
        return nullptr;
    return ::dlsym(library, name);
}

void FreeDynamicLibrary(LibraryHandle library)
{
    if (library != nullptr)
        ::dlclose(library);
}

LibraryHandle OwnModuleHandle(const void* address)
{
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    void* handle = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
    {
        // The main program is not found by its path; its handle is the null name's.
        handle = ::dlopen(nullptr, RTLD_NOW);
        if (handle == nullptr)
            return nullptr;
    }
    // RTLD_NOLOAD still counts a reference; give it back so the module can unload. The
    // handle stays valid as long as the module is loaded, which is all it is used for.
    ::dlclose(handle);
    return handle;
}

std::string LibraryFileName(const std::string& baseName)
{
    return "lib" + baseName + ".so";
}

std::string LastLibraryError()
{
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string();
}

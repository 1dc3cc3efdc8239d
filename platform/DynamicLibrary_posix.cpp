#include "platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <link.h>

LibraryHandle LoadDynamicLibrary(const std::string& path)
{
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* FindLibraryExport(LibraryHandle library, const char* name)
{
    if (library == nullptr || name == nullptr)
        return nullptr;
    void* address = ::dlsym(library, name);
    if (address == nullptr)
        return nullptr;
    // dlsym also searches the libraries this one depends on, and the C library has a "write":
    // only a name that the library itself defines counts, as GetProcAddress has it.
    link_map* own = nullptr;
    if (::dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr)
        return nullptr;
    Dl_info info{};
    link_map* definer = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&definer), RTLD_DL_LINKMAP) == 0 || definer != own)
        return nullptr;
    return address;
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

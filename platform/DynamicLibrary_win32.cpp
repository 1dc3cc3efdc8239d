#include "platform/DynamicLibrary.h"

#include <windows.h>

#include <cstdint>

#include "platform/WideText_win32.h"

namespace {

// What the last failed call of this thread said, kept until asked for, as dlerror() does.
thread_local std::string t_strLastError;

void NoteFailure(const std::string& what)
{
    t_strLastError = what + ": " + SystemErrorText(::GetLastError());
}

bool IsAbsolute(const std::wstring& path)
{
    return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
           (path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/'));
}

}  // namespace

LibraryHandle LoadDynamicLibrary(const std::string& path)
{
    // The path is UTF-8 like every module path; the ANSI loader would read it in the system
    // code page.
    const std::wstring wide = WideFromUtf8(path);
    if (wide.empty())
    {
        t_strLastError = "cannot load \"" + path + "\": not a valid path";
        return nullptr;
    }
    // A library given by its full path finds the libraries it needs beside itself first. A
    // service has nobody to answer a dialog box about a missing one.
    DWORD previousMode = 0;
    const bool quiet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode) != 0;
    const HMODULE module = ::LoadLibraryExW(wide.c_str(), nullptr, IsAbsolute(wide) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    if (module == nullptr)
        NoteFailure("cannot load \"" + path + "\"");
    if (quiet)
        ::SetThreadErrorMode(previousMode, nullptr);
    return reinterpret_cast<LibraryHandle>(module);
}

void* FindLibraryExport(LibraryHandle library, const char* name)
{
    if (library == nullptr || name == nullptr)
        return nullptr;
    // GetProcAddress looks only at the library's own export table.
    const FARPROC address = ::GetProcAddress(static_cast<HMODULE>(library), name);
    if (address == nullptr)
    {
        NoteFailure(std::string("no export \"") + name + "\"");
        return nullptr;
    }
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address));
}

void FreeDynamicLibrary(LibraryHandle library)
{
    if (library != nullptr)
        ::FreeLibrary(static_cast<HMODULE>(library));
}

LibraryHandle OwnModuleHandle(const void* address)
{
    HMODULE module = nullptr;
    // Without a reference of its own, so that the module can still be unloaded.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module))
        return nullptr;
    return reinterpret_cast<LibraryHandle>(module);
}

std::string LibraryFileName(const std::string& baseName)
{
    return baseName + ".dll";
}

std::string LastLibraryError()
{
    std::string text;
    text.swap(t_strLastError);
    return text;
}

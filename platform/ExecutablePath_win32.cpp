#include "platform/ExecutablePath.h"

#include <windows.h>

#include <mutex>

#include "platform/WideText_win32.h"

namespace {

// Reached from static constructors of other files too, so made on first use.
struct ExecutableOverride
{
    std::mutex mutex;
    std::string path;
};

ExecutableOverride& Override()
{
    static ExecutableOverride* state = new ExecutableOverride;
    return *state;
}

// The longest path the wide file API takes.
constexpr DWORD kLongestPath = 32768;

std::wstring ReadExecutableName()
{
    // A path cut to the buffer fills it whole (and, since Windows Vista, sets
    // ERROR_INSUFFICIENT_BUFFER): grow until it fits.
    for (DWORD size = MAX_PATH; size <= kLongestPath; size *= 2)
    {
        std::wstring buffer(size, L'\0');
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), size);
        if (length == 0)
            return std::wstring();
        if (length < size)
        {
            buffer.resize(length);
            return buffer;
        }
    }
    return std::wstring();
}

}  // namespace

std::wstring ExecutablePathW()
{
    {
        ExecutableOverride& state = Override();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.path.empty())
            return WideFromUtf8(state.path);
    }
    // The executable does not change while the process runs; every path the module builds
    // starts from it, so it is read once.
    static const std::wstring executable = ReadExecutableName();
    return executable;
}

std::string ExecutablePathUtf8()
{
    {
        ExecutableOverride& state = Override();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.path.empty())
            return state.path;
    }
    static const std::string executable = Utf8FromWide(ExecutablePathW());
    return executable;
}

std::string ExecutableDirectoryUtf8()
{
    // Cut at the last separator of the UTF-8 text: no byte of a multi-byte UTF-8 character is a
    // "\", whereas the ANSI path functions would read the bytes in the system code page. The
    // root's separator goes too ("C:\host.exe" gives "C:"), as on POSIX.
    const std::string path = ExecutablePathUtf8();
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(0, separator);
}

void SetExecutablePathForTesting(const std::string& path)
{
    ExecutableOverride& state = Override();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.path = path;
}

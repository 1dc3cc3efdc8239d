#include "platform/ExecutablePath.h"

#include <mutex>
#include <unistd.h>

#include "platform/CodePage.h"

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

std::string ReadExecutableLink()
{
    // The link's target can be longer than any fixed buffer: grow until it fits.
    std::string buffer(256, '\0');
    for (;;)
    {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return std::string();
        if (static_cast<std::size_t>(length) < buffer.size())
        {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::string ExecutablePathUtf8()
{
    {
        ExecutableOverride& state = Override();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.path.empty())
            return state.path;
    }
    // The executable does not change while the process runs; every path the module builds
    // starts from it, so it is read once.
    static const std::string executable = ReadExecutableLink();
    return executable;
}

std::string ExecutableDirectoryUtf8()
{
    const std::string path = ExecutablePathUtf8();
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(0, separator);
}

std::wstring ExecutablePathW()
{
    const std::string path = ExecutablePathUtf8();
    return MultiByteToWide(path.data(), path.size(), 0);
}

void SetExecutablePathForTesting(const std::string& path)
{
    ExecutableOverride& state = Override();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.path = path;
}

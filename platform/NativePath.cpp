#include "platform/NativePath.h"

#include <algorithm>

#include "platform/ExecutablePath.h"

namespace {

// How much of `path` is the host directory, to be kept as it is: all of it when the path starts
// with the host directory followed by a separator or its end, else nothing.
std::size_t HostDirectoryLength(const std::string& path)
{
    const std::string host = ExecutableDirectoryUtf8();
    if (host.empty() || path.compare(0, host.size(), host) != 0)
        return 0;
    if (path.size() != host.size() && !IsPathSeparator(path[host.size()]))
        return 0;
    return host.size();
}

}  // namespace

std::string NativePath(const std::string& modulePath)
{
    // Every path reaches the file API in one form, whichever separator its parts came with.
    const char foreign = kNativeSeparator == '/' ? '\\' : '/';
    std::string path = modulePath;
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(HostDirectoryLength(path)), path.end(), foreign,
                 kNativeSeparator);
    return path;
}

bool IsPathSeparator(char c)
{
    return c == '/' || c == '\\';
}

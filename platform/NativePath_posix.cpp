#include "platform/NativePath.h"

#include <algorithm>

std::string NativePath(const std::string& modulePath)
{
    std::string path = modulePath;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool IsPathSeparator(char c)
{
    return c == '/' || c == '\\';
}

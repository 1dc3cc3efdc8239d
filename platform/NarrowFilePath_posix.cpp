/*
 * Returns the native path unchanged once its directory exists, or empty when creating that
 * directory fails.
 */
#include "platform/NarrowFilePath.h"

#include <Poco/Exception.h>

#include "platform/FileSystem.h"
#include "platform/NativePath.h"

std::string NarrowFileApiPath(const std::string& modulePath)
{
    const std::string path = NativePath(modulePath);
    const std::size_t slash = path.find_last_of('/');
    // A bare name needs no directory; a path ending in "/" names no file and gives empty.
    if (slash == std::string::npos || slash + 1 == path.size())
        return slash == std::string::npos ? path : std::string();
    try
    {
        if (slash > 0)
            CreateDirectories(path.substr(0, slash));
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }
    return path;
}

#include "CommonUtil/PathHelpers.h"

#include <Poco/Exception.h>
#include <Poco/UnicodeConverter.h>

#include "platform/ExecutablePath.h"
#include "platform/FileSystem.h"
#include "platform/NativePath.h"

std::wstring GetModuleFilePathW()
{
    return ExecutablePathW();
}

std::string GetModuleFilePath()
{
    const std::wstring wide = GetModuleFilePathW();
    if (wide.empty())
        return std::string();
    std::string utf8;
    Poco::UnicodeConverter::toUTF8(wide, utf8);
    return utf8;
}

std::string GetHostDirectory()
{
    const std::string path = GetModuleFilePath();
    for (std::size_t i = path.size(); i > 0; --i)
    {
        if (IsPathSeparator(path[i - 1]))
            return path.substr(0, i - 1);
    }
    return path;
}

void EnsureDirectory(const char* path)
{
    if (path == nullptr)
        return;
    try
    {
        if (IsDirectory(path))
            return;
        CreateDirectories(path);
    }
    catch (const Poco::Exception&)
    {
        // Start-up goes on without the directory; the logger reports the file it cannot open.
    }
}

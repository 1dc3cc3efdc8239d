#include "CommonUtil/PathHelpers.h"

#include <Poco/Exception.h>
#include <Poco/UnicodeConverter.h>

#include "platform/ExecutablePath.h"
#include "platform/FileSystem.h"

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
    // The same text NativePath keeps as it is at the head of every path built from it.
    return ExecutableDirectoryUtf8();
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

#include "platform/NarrowFilePath.h"

#include <Poco/Exception.h>

#include <windows.h>

#include <vector>

#include "platform/FileSystem.h"
#include "platform/NativePath.h"
#include "platform/WideText_win32.h"

namespace {

// `wide` in the code page the narrow file API reads; false when a letter has no exact form there
// (a best-fit stand-in would name another file).
bool InFileApiCodePage(const std::wstring& wide, std::string& out)
{
    out.clear();
    if (wide.empty())
        return true;
    const UINT codePage = ::AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int wideLength = static_cast<int>(wide.size());
    BOOL defaulted = FALSE;
    // UTF-8 as the code page takes neither the flag nor the default-character check.
    const bool utf8 = ::GetACP() == CP_UTF8 && codePage == CP_ACP;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL* usedDefault = utf8 ? nullptr : &defaulted;
    const int length = ::WideCharToMultiByte(codePage, flags, wide.data(), wideLength, nullptr, 0, nullptr, usedDefault);
    if (length <= 0 || defaulted)
        return false;
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(codePage, flags, wide.data(), wideLength, &narrow[0], length, nullptr, usedDefault);
    if (defaulted)
        return false;
    // The way back must give the same name.
    const int backLength = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, narrow.data(), length, nullptr, 0);
    if (backLength != wideLength)
        return false;
    std::wstring back(static_cast<std::size_t>(backLength), L'\0');
    ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, narrow.data(), length, &back[0], backLength);
    if (back != wide)
        return false;
    out.swap(narrow);
    return true;
}

}  // namespace

std::string NarrowFileApiPath(const std::string& modulePath)
{
    const std::string path = NativePath(modulePath);
    const std::size_t slash = path.find_last_of("\\/");
    if (path.empty() || slash + 1 == path.size())
        return std::string();
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash);
    try
    {
        // "C:" alone is a drive, not a directory to make.
        if (!directory.empty() && !(directory.size() == 2 && directory[1] == ':'))
            CreateDirectories(directory);
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }

    std::string narrow;
    if (InFileApiCodePage(WideFromUtf8(path), narrow))
        return narrow;

    std::string narrowName;
    if (directory.empty() || !InFileApiCodePage(WideFromUtf8(path.substr(slash + 1)), narrowName) ||
        narrowName.empty())
        return std::string();
    const std::wstring wideDirectory = WideFromUtf8(directory);
    const DWORD needed = ::GetShortPathNameW(wideDirectory.c_str(), nullptr, 0);
    if (needed == 0)
        return std::string();
    std::vector<wchar_t> shortName(needed + 1, L'\0');
    const DWORD got = ::GetShortPathNameW(wideDirectory.c_str(), shortName.data(), needed + 1);
    if (got == 0 || got > needed)
        return std::string();
    // A volume without short names gives the long name back, which does not convert either.
    std::string narrowDirectory;
    if (!InFileApiCodePage(std::wstring(shortName.data(), got), narrowDirectory) || narrowDirectory.empty())
        return std::string();
    if (narrowDirectory.back() != '\\')
        narrowDirectory += '\\';
    return narrowDirectory + narrowName;
}

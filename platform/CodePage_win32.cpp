#include "platform/CodePage.h"

#include <windows.h>

#include <climits>

// Code page 0 is CP_ACP, the system's ANSI code page, which is what the callers mean by it.

std::wstring MultiByteToWide(const char* text, std::size_t length, unsigned codePage)
{
    if (text == nullptr || length == 0 || length > static_cast<std::size_t>(INT_MAX))
        return std::wstring();
    const int narrowLength = static_cast<int>(length);
    const int needed = ::MultiByteToWideChar(codePage, 0, text, narrowLength, nullptr, 0);
    if (needed <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    const int got = ::MultiByteToWideChar(codePage, 0, text, narrowLength, wide.data(), needed);
    if (got <= 0)
        return std::wstring();
    wide.resize(static_cast<std::size_t>(got));
    return wide;
}

std::string WideToMultiByte(const wchar_t* text, std::size_t length, unsigned codePage)
{
    if (text == nullptr || length == 0 || length > static_cast<std::size_t>(INT_MAX))
        return std::string();
    const int wideLength = static_cast<int>(length);
    // No default character and no flag: what the code page lacks becomes its own default
    // character (UTF-8 and the other code pages that refuse those arguments accept these).
    const int needed = ::WideCharToMultiByte(codePage, 0, text, wideLength, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return std::string();
    std::string narrow(static_cast<std::size_t>(needed), '\0');
    const int got = ::WideCharToMultiByte(codePage, 0, text, wideLength, narrow.data(), needed, nullptr, nullptr);
    if (got <= 0)
        return std::string();
    narrow.resize(static_cast<std::size_t>(got));
    return narrow;
}

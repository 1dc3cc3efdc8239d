/*
 * Converts between UTF-8 and the UTF-16 of the Windows calls, and turns error codes into text for
 * messages. Both conversions ask for the needed length, fill a string of that size and return an
 * empty string on failure, so a caller cannot tell failure from empty input.
 */
#pragma once
// Text helpers the channel's Windows files share: the channel names its files in UTF-8.
#include <windows.h>

#include <climits>
#include <string>

inline std::wstring ChannelWideText(const std::string& text)
{
    // The system takes the length as an int, so longer text is refused rather than cut by the
    // cast.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX))
        return std::wstring();
    const int length = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (needed <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    const int got = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, &wide[0], needed);
    // A failed second call leaves an empty string, not a run of NULs.
    wide.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return wide;
}

inline std::string ChannelUtf8Text(const wchar_t* text, int length)
{
    if (length <= 0)
        return std::string();
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return std::string();
    std::string narrow(static_cast<std::size_t>(needed), '\0');
    const int got = ::WideCharToMultiByte(CP_UTF8, 0, text, length, &narrow[0], needed, nullptr, nullptr);
    narrow.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return narrow;
}

// The system's text for an error code, on one line.
inline std::string ChannelErrorText(DWORD error)
{
    // The system allocates the text and stores its address here, hence the cast below; LocalFree
    // gives it back once copied.
    char* buffer = nullptr;
    const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = length > 0 && buffer != nullptr ? std::string(buffer, length) : std::string();
    if (buffer != nullptr)
        ::LocalFree(buffer);
    // System messages usually end in a full stop and a line break: "Access is denied.\r\n" becomes
    // "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    // A code without a system text still yields its number, as in "error 12345".
    return text.empty() ? "error " + std::to_string(error) : text;
}

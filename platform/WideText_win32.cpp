/*
 * Converts text between UTF-8 and UTF-16 and times between FILETIME and Unix seconds, and words
 * system error codes. Each text conversion calls the system twice, first for the length and then
 * to fill a buffer of that size, and refuses malformed input instead of replacing characters.
 * SystemErrorText passes the system's wide message through Utf8FromWide.
 */
#include "platform/WideText_win32.h"

#include <climits>


namespace {

// Seconds from 1601-01-01 to 1970-01-01, and file-time steps per second.
constexpr std::int64_t kEpochDifference = 11644473600LL;
constexpr std::int64_t kStepsPerSecond = 10000000LL;

}  // namespace

std::wstring WideFromUtf8(const std::string& text)
{
    // The API takes an int length and fails on 0, so both ends are settled before the cast.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX))
        return std::wstring();
    const int length = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (needed <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    const int got = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed);
    if (got <= 0)
        return std::wstring();
    wide.resize(static_cast<std::size_t>(got));
    return wide;
}

bool Utf8FromWide(const wchar_t* text, std::size_t length, std::string& out)
{
    out.clear();
    // Tested before the null check: a null pointer with length 0 is a valid empty text.
    if (length == 0)
        return true;
    if (text == nullptr || length > static_cast<std::size_t>(INT_MAX))
        return false;
    const int wideLength = static_cast<int>(length);
    const int needed =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, wideLength, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return false;
    out.resize(static_cast<std::size_t>(needed));
    const int got =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, wideLength, out.data(), needed, nullptr, nullptr);
    if (got <= 0)
    {
        out.clear();
        return false;
    }
    out.resize(static_cast<std::size_t>(got));
    return true;
}

std::string Utf8FromWide(const std::wstring& text)
{
    std::string out;
    // The result can be dropped because a failure leaves `out` empty.
    Utf8FromWide(text.data(), text.size(), out);
    return out;
}

std::int64_t UnixSecondsFromFileTime(const FILETIME& time)
{
    const std::uint64_t steps = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // Dividing before subtracting rounds down on both sides of 1970: half a second before it gives
    // 11644473599 whole seconds, hence -1.
    return static_cast<std::int64_t>(steps / static_cast<std::uint64_t>(kStepsPerSecond)) - kEpochDifference;
}

FILETIME FileTimeFromUnixSeconds(std::int64_t seconds)
{
    const std::int64_t since1601 = seconds + kEpochDifference;
    // A time before 1601 becomes 0; cast to unsigned it would wrap to a huge count.
    const std::uint64_t steps = since1601 > 0 ? static_cast<std::uint64_t>(since1601) * kStepsPerSecond : 0;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(steps & 0xFFFFFFFFu);
    time.dwHighDateTime = static_cast<DWORD>(steps >> 32);
    return time;
}

std::string SystemErrorText(DWORD error)
{
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores its own buffer's address through the cast pointer, to
    // be released with LocalFree. IGNORE_INSERTS is needed as no arguments are passed for
    // placeholders such as %1.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr)
        Utf8FromWide(buffer, length, text);
    if (buffer != nullptr)
        ::LocalFree(buffer);
    // System messages usually end in a line break, which would split the text from its code.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty())
        text = "system error";
    return text + " (error " + std::to_string(error) + ")";
}

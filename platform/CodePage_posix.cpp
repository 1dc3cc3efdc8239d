/*
 * Converts between UTF-8 and UTF-32 through Poco, whatever code page is asked for. Null, empty and
 * unconvertible input all give an empty string, and an exception thrown during the conversion does
 * not reach the caller.
 */
#include "platform/CodePage.h"

#include <Poco/UnicodeConverter.h>

// On POSIX every code page the module uses is UTF-8 and wchar_t holds UTF-32.
static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 here");


std::wstring MultiByteToWide(const char* text, std::size_t length, unsigned codePage)
{
    (void)codePage;
    if (text == nullptr || length == 0)
        return std::wstring();
    Poco::UTF32String utf32;
    try
    {
        Poco::UnicodeConverter::convert(text, length, utf32);
    }
    catch (...)
    {
        return std::wstring();
    }
    // Each UTF-32 unit becomes one wchar_t, which the size check above makes possible.
    return std::wstring(utf32.begin(), utf32.end());
}

std::string WideToMultiByte(const wchar_t* text, std::size_t length, unsigned codePage)
{
    (void)codePage;
    if (text == nullptr || length == 0)
        return std::string();
    std::string utf8;
    try
    {
        Poco::UTF32String utf32(text, text + length);
        Poco::UnicodeConverter::convert(utf32, utf8);
    }
    catch (...)
    {
        return std::string();
    }
    return utf8;
}

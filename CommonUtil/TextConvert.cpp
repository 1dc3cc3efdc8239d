/*
 * Hands pointer and explicit length to the platform conversions, so neither direction relies on a
 * terminating zero.
 */
#include "CommonUtil/TextConvert.h"

#include "platform/CodePage.h"

std::wstring ToWideString(const std::string& text, unsigned codePage)
{
    return MultiByteToWide(text.data(), text.size(), codePage);
}

std::string ToNarrowString(const std::wstring& text, unsigned codePage)
{
    return WideToMultiByte(text.data(), text.size(), codePage);
}

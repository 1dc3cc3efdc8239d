/*
 * Sets the separator for Windows and widens converted paths to UTF-16.
 */
#include "platform/NativePath.h"

#include "platform/WideText_win32.h"

const char kNativeSeparator = '\\';

std::wstring WideNativePath(const std::string& modulePath)
{
    return WideFromUtf8(NativePath(modulePath));
}

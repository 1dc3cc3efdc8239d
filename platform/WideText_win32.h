#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

// Module paths are UTF-8 on Windows as everywhere (see NativePath.h); the wide file API takes
// them as UTF-16. These helpers are for the platform files only.

// UTF-8 to UTF-16; empty when the text is empty or not valid UTF-8.
std::wstring WideFromUtf8(const std::string& text);
// UTF-16 to UTF-8; false (and `out` empty) when the text holds an unpaired surrogate, which no
// module path can name.
bool Utf8FromWide(const wchar_t* text, std::size_t length, std::string& out);
std::string Utf8FromWide(const std::wstring& text);

// The wide form of a module path: NativePath, then UTF-16 (with NativePath, in the module's part
// of the platform layer; the rest of this file serves the host's part too).
std::wstring WideNativePath(const std::string& modulePath);

// A file time (100 ns steps since 1601-01-01 UTC) as whole seconds since 1970-01-01 UTC, and
// back.
std::int64_t UnixSecondsFromFileTime(const FILETIME& time);
FILETIME FileTimeFromUnixSeconds(std::int64_t seconds);

// The system's text for an error code, with the code: "Access is denied. (error 5)".
std::string SystemErrorText(DWORD error);

// Closes its handle when it goes.
class CHandle
{
public:
    explicit CHandle(HANDLE handle = INVALID_HANDLE_VALUE) : m_hHandle(handle) {}
    ~CHandle() { Close(); }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    bool IsOpen() const { return m_hHandle != INVALID_HANDLE_VALUE && m_hHandle != nullptr; }
    HANDLE Get() const { return m_hHandle; }
    void Close()
    {
        if (IsOpen())
            ::CloseHandle(m_hHandle);
        m_hHandle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_hHandle;
};

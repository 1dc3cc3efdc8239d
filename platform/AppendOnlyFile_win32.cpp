/*
 * Appends to a file through a Windows handle kept as an integer in m_nHandle, where -1 marks it
 * closed. The constructor widens the UTF-8 path and opens the file, Write sends the bytes in
 * bounded pieces, and failures of the file calls leave through ThrowLastError, except in the
 * destructor, which ignores them.
 */
#include "platform/AppendOnlyFile.h"

#include <system_error>

#include <windows.h>

namespace
{

std::wstring Wide(const std::string& text)
{
    // MultiByteToWideChar refuses a length of zero, so empty text is answered here.
    if (text.empty())
        return std::wstring();
    // This call only measures; with an explicit length the count includes no terminator.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

[[noreturn]] void ThrowLastError(const std::string& what)
{
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

}  // namespace

CAppendOnlyFile::CAppendOnlyFile(const std::string& path) : m_strPath(path), m_nHandle(-1)
{
    // Not inheritable (no security attributes); FILE_APPEND_DATA alone puts every write at the end.
    HANDLE handle = ::CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        ThrowLastError("open " + m_strPath);
    m_nHandle = reinterpret_cast<std::intptr_t>(handle);
}

CAppendOnlyFile::~CAppendOnlyFile()
{
    if (m_nHandle != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(m_nHandle));
}

void CAppendOnlyFile::Write(const char* data, std::size_t size)
{
    while (size > 0)
    {
        // WriteFile takes a 32-bit count, so one pass asks for at most 1 GiB: 2.5 GiB goes as 1, 1
        // and 0.5 GiB when each pass is written in full.
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(reinterpret_cast<HANDLE>(m_nHandle), data, chunk, &written, nullptr))
            ThrowLastError("write " + m_strPath);
        data += written;
        size -= written;
    }
}

void CAppendOnlyFile::Close()
{
    if (m_nHandle == -1)
        return;
    HANDLE handle = reinterpret_cast<HANDLE>(m_nHandle);
    // Cleared first, so the destructor does not close the handle again if the close fails and
    // throws.
    m_nHandle = -1;
    if (!::CloseHandle(handle))
        ThrowLastError("close " + m_strPath);
}

#include "platform/RegularFile_win32.h"

#include <vector>

namespace {

// The full path the system makes of a name; a device name turns into "\\.\<device>".
std::wstring FullPath(const std::wstring& path)
{
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return std::wstring();
    std::vector<wchar_t> buffer(needed + 1);
    const DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0 || length >= buffer.size())
        return std::wstring();
    return std::wstring(buffer.data(), length);
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, std::char_traits<wchar_t>::length(prefix), prefix) == 0;
}

bool IsDeviceNamespace(const std::wstring& path)
{
    return StartsWith(path, L"\\\\.\\") || StartsWith(path, L"//./") || StartsWith(path, L"\\\\?\\GLOBALROOT");
}

}  // namespace

EntryKind EntryKindOfAttributes(DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return EntryKind::SymbolicLink;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return EntryKind::Directory;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
        return EntryKind::Device;
    return EntryKind::RegularFile;
}

EntryKind LookAtEntry(const std::wstring& widePath, WIN32_FILE_ATTRIBUTE_DATA* attributes)
{
    if (widePath.empty())
        return EntryKind::Missing;
    // "NUL", "CON", "COM1" and their like name a device in every directory; opening one (or a
    // pipe, which takes a server's instance) has effects of its own, so they are told by name.
    const std::wstring full = IsDeviceNamespace(widePath) ? widePath : FullPath(widePath);
    if (IsDeviceNamespace(full))
    {
        std::wstring lower;
        for (const wchar_t c : full)
            lower += (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : (c == L'/' ? L'\\' : c);
        return StartsWith(lower, L"\\\\.\\pipe\\") ? EntryKind::Fifo : EntryKind::Device;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(widePath.c_str(), GetFileExInfoStandard, &data))
        return EntryKind::Missing;
    if (attributes != nullptr)
        *attributes = data;
    return EntryKindOfAttributes(data.dwFileAttributes);
}

HANDLE OpenRegularFile(const std::wstring& widePath, BY_HANDLE_FILE_INFORMATION& info, EntryKind& kind,
                       DWORD& error, WIN32_FILE_ATTRIBUTE_DATA* looked)
{
    kind = LookAtEntry(widePath, looked);
    if (kind != EntryKind::RegularFile)
    {
        error = kind == EntryKind::Missing ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    // Sharing everything: a reader must never keep the product from writing, renaming or
    // deleting its file. FILE_FLAG_OPEN_REPARSE_POINT opens a link put there since the look as
    // itself, and without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
    const HANDLE handle =
        ::CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
    {
        error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            kind = EntryKind::Missing;
        return INVALID_HANDLE_VALUE;
    }
    if (::GetFileType(handle) != FILE_TYPE_DISK)
    {
        ::CloseHandle(handle);
        kind = EntryKind::Device;
        error = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    if (!::GetFileInformationByHandle(handle, &info))
    {
        error = ::GetLastError();
        ::CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    kind = EntryKindOfAttributes(info.dwFileAttributes);
    if (kind != EntryKind::RegularFile)
    {
        ::CloseHandle(handle);
        error = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    error = ERROR_SUCCESS;
    return handle;
}

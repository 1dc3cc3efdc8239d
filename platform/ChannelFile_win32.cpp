#include "platform/ChannelFile.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "platform/ChannelText_win32.h"

// Every file is opened sharing reading, writing and deleting, so that a tool or a test can read
// records.log while it grows and a product-style rotation of it is not refused. Handles are
// not inherited by programs started later. Reads and writes name their offset in an OVERLAPPED
// block on a synchronous handle; the offset 0xFFFFFFFF:FFFFFFFF writes at the end of the file.

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One call moves at most this much; callers loop over short counts.
constexpr std::size_t kMostPerCall = 1u << 30;

HANDLE Handle(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

OVERLAPPED At(std::uint64_t offset)
{
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

bool SetSize(HANDLE file, std::uint64_t size)
{
    LARGE_INTEGER where;
    where.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFilePointerEx(file, where, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
}

}  // namespace

CChannelFile& CChannelFile::operator=(CChannelFile&& other) noexcept
{
    if (this != &other)
    {
        Close();
        m_nHandle = other.m_nHandle;
        other.m_nHandle = kClosed;
    }
    return *this;
}

CChannelFile::OpenResult CChannelFile::Open(const std::string& path, Access access)
{
    Close();
    DWORD desired = GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = OPEN_ALWAYS;
    switch (access)
    {
    case Access::Read:
        desired = GENERIC_READ;
        disposition = OPEN_EXISTING;
        break;
    case Access::ReadWrite:
    case Access::Append:
        break;
    case Access::Replace:
        desired = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        break;
    }
    const std::wstring wide = ChannelWideText(path);
    if (wide.empty())
    {
        ::SetLastError(ERROR_INVALID_NAME);
        return OpenResult::Failed;
    }
    const HANDLE file = ::CreateFileW(wide.c_str(), desired, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? OpenResult::Missing
                                                                               : OpenResult::Failed;
    }
    m_nHandle = reinterpret_cast<std::intptr_t>(file);
    return OpenResult::Opened;
}

bool CChannelFile::Close()
{
    if (m_nHandle == kClosed)
        return true;
    const HANDLE file = Handle(m_nHandle);
    m_nHandle = kClosed;
    return ::CloseHandle(file) != 0;
}

CChannelFile::Identity CChannelFile::IdentityAt(const std::string& path) const
{
    BY_HANDLE_FILE_INFORMATION open = {};
    if (!::GetFileInformationByHandle(Handle(m_nHandle), &open))
        return Identity::Unknown;
    // Opened for no access at all: asking for attributes neither waits on nor disturbs others.
    const HANDLE named = ::CreateFileW(ChannelWideText(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE)
    {
        const DWORD error = ::GetLastError();
        // A file deleted while still open elsewhere is pending deletion: its name is gone.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_ACCESS_DENIED
                   ? Identity::Other
                   : Identity::Unknown;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool known = ::GetFileInformationByHandle(named, &info) != 0;
    ::CloseHandle(named);
    if (!known)
        return Identity::Unknown;
    return open.dwVolumeSerialNumber == info.dwVolumeSerialNumber && open.nFileIndexHigh == info.nFileIndexHigh &&
                   open.nFileIndexLow == info.nFileIndexLow
               ? Identity::Same
               : Identity::Other;
}

bool CChannelFile::IsRegular() const
{
    BY_HANDLE_FILE_INFORMATION info = {};
    return ::GetFileType(Handle(m_nHandle)) == FILE_TYPE_DISK && ::GetFileInformationByHandle(Handle(m_nHandle), &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool CChannelFile::Size(std::uint64_t& size) const
{
    LARGE_INTEGER value;
    if (!::GetFileSizeEx(Handle(m_nHandle), &value))
        return false;
    size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
}

std::ptrdiff_t CChannelFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const
{
    OVERLAPPED at = At(offset);
    DWORD got = 0;
    if (!::ReadFile(Handle(m_nHandle), buffer, static_cast<DWORD>(std::min(size, kMostPerCall)), &got, &at))
        return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t CChannelFile::WriteAt(std::uint64_t offset, const void* data, std::size_t size)
{
    OVERLAPPED at = At(offset);
    DWORD written = 0;
    if (!::WriteFile(Handle(m_nHandle), data, static_cast<DWORD>(std::min(size, kMostPerCall)), &written, &at))
        return -1;
    return static_cast<std::ptrdiff_t>(written);
}

std::ptrdiff_t CChannelFile::Append(const char* data, std::size_t size, const char* tail, std::size_t tailSize,
                                    std::int64_t& endAfter)
{
    endAfter = -1;
    // One write keeps the line whole against every other writer of the file: the parts are
    // joined first, on the stack for a usual line. (No thread_local buffer: its destructor
    // would pin this library in memory for good.)
    char small[4096];
    std::string large;
    const char* bytes = data;
    std::size_t total = size;
    if (tailSize > 0)
    {
        total = size + tailSize;
        char* joined = small;
        if (total > sizeof small)
        {
            large.resize(total);
            joined = &large[0];
        }
        if (size > 0)
            std::memcpy(joined, data, size);
        std::memcpy(joined + size, tail, tailSize);
        bytes = joined;
    }
    OVERLAPPED atEnd = {};
    atEnd.Offset = 0xFFFFFFFF;
    atEnd.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(Handle(m_nHandle), bytes, static_cast<DWORD>(std::min(total, kMostPerCall)), &written, &atEnd);
    if (!ok)
        return -1;
    const DWORD error = ::GetLastError();
    std::uint64_t end = 0;
    if (written > 0 && Size(end))
        endAfter = static_cast<std::int64_t>(end);
    ::SetLastError(error);
    return static_cast<std::ptrdiff_t>(written);
}

bool CChannelFile::Truncate(std::uint64_t size)
{
    return SetSize(Handle(m_nHandle), size);
}

bool CChannelFile::FlushToDisk()
{
    return ::FlushFileBuffers(Handle(m_nHandle)) != 0;
}

int CChannelFile::Allocate(std::uint64_t, std::uint64_t size)
{
    // Setting the end of file reserves its clusters: a full disk refuses it here, not when a
    // mapped page is written.
    std::uint64_t current = 0;
    if (!Size(current))
        return static_cast<int>(::GetLastError());
    if (current >= size)
        return 0;
    return SetSize(Handle(m_nHandle), size) ? 0 : static_cast<int>(::GetLastError());
}

std::string LastFileErrorText()
{
    return ChannelErrorText(::GetLastError());
}

std::string ErrorNumberText(int error)
{
    return ChannelErrorText(static_cast<DWORD>(error));
}

bool ChannelPathExists(const std::string& path)
{
    return ::GetFileAttributesW(ChannelWideText(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool RemoveChannelFile(const std::string& path)
{
    return ::DeleteFileW(ChannelWideText(path).c_str()) != 0;
}

bool ReplaceChannelFile(const std::string& from, const std::string& to)
{
    return ::MoveFileExW(ChannelWideText(from).c_str(), ChannelWideText(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool MakeChannelDirectory(const std::string& path, std::string& error)
{
    const std::wstring wide = ChannelWideText(path);
    if (::CreateDirectoryW(wide.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS)
    {
        const DWORD attributes = ::GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return true;
        error = path + " exists and is not a directory";
        return false;
    }
    error = "cannot create " + path + ": " + LastFileErrorText();
    return false;
}

bool ListChannelDirectory(const std::string& directory, const std::string& prefix, std::vector<std::string>& names)
{
    WIN32_FIND_DATAW found = {};
    const HANDLE search = ::FindFirstFileW(ChannelWideText(directory + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    do
    {
        const std::string name = ChannelUtf8Text(found.cFileName, static_cast<int>(::wcslen(found.cFileName)));
        if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return true;
}

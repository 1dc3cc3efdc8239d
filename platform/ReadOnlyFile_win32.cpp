/*
 * Reads a file through one Windows handle, kept in m_hFile as an integer that is kNoFile while
 * nothing is open. Open takes the handle from OpenRegularFile, and the destructor, Close and a new
 * Open give it up. Read and Seek work on the handle's file position; ReadAt has to move that
 * position too, so it saves and restores it around its read.
 */
#include "platform/ReadOnlyFile.h"

#include <windows.h>

#include <limits>
#include <string>

#include "platform/RegularFile_win32.h"
#include "platform/WideText_win32.h"

namespace {

HANDLE Handle(std::intptr_t file)
{
    return reinterpret_cast<HANDLE>(file);
}

// One ReadFile call takes a 32-bit count.
DWORD ChunkOf(std::size_t size)
{
    // On a 64-bit build a bare cast of 4 GiB to DWORD would give 0, and the read would look like
    // the end of the file. A 5 GiB request is cut to 1 GiB instead, so a caller wanting more must
    // go on from the count returned.
    constexpr std::size_t kLargest = 1u << 30;
    return static_cast<DWORD>(size < kLargest ? size : kLargest);
}

}  // namespace

CReadOnlyFile::~CReadOnlyFile()
{
    Close();
}

bool CReadOnlyFile::Open(const std::string& path)
{
    Close();
    BY_HANDLE_FILE_INFORMATION info;
    EntryKind kind = EntryKind::Missing;
    DWORD error = ERROR_SUCCESS;
    const HANDLE handle = OpenRegularFile(WideNativePath(path), info, kind, error);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    m_hFile = reinterpret_cast<std::intptr_t>(handle);
    return true;
}

void CReadOnlyFile::Close()
{
    if (m_hFile != kNoFile)
    {
        ::CloseHandle(Handle(m_hFile));
        m_hFile = kNoFile;
    }
}

std::ptrdiff_t CReadOnlyFile::Read(char* buffer, std::size_t size)
{
    if (m_hFile == kNoFile)
        return -1;
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with a count of 0, so -1 is left for real failures.
    if (!::ReadFile(Handle(m_hFile), buffer, ChunkOf(size), &got, nullptr))
        return -1;
    return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t CReadOnlyFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size)
{
    if (m_hFile == kNoFile || offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max()))
        return -1;
    // A read at an offset moves a synchronous handle's position: it is put back afterwards.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER current;
    // Moving by zero from the current position changes nothing and only reports where it is.
    if (!::SetFilePointerEx(Handle(m_hFile), zero, &current, FILE_CURRENT))
        return -1;
    OVERLAPPED at = {};
    // The offset travels in two 32-bit halves: 5368709120 (5 GiB) becomes OffsetHigh 1 and Offset
    // 1073741824.
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // The outcome is held and not returned at once, so that the position is restored after a
    // failed read as well. With an OVERLAPPED given, a read at or past the end fails with
    // ERROR_HANDLE_EOF, which becomes the 0 that Read gives there.
    std::ptrdiff_t result = -1;
    if (::ReadFile(Handle(m_hFile), buffer, ChunkOf(size), &got, &at))
        result = static_cast<std::ptrdiff_t>(got);
    else if (::GetLastError() == ERROR_HANDLE_EOF)
        result = 0;
    // If the position cannot be restored, even a good read counts as failed, because the next Read
    // would start in the wrong place.
    if (!::SetFilePointerEx(Handle(m_hFile), current, nullptr, FILE_BEGIN))
        return -1;
    return result;
}

bool CReadOnlyFile::Seek(std::uint64_t offset)
{
    if (m_hFile == kNoFile || offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max()))
        return false;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(Handle(m_hFile), to, nullptr, FILE_BEGIN) != 0;
}

bool CReadOnlyFile::GetStatus(Status& status) const
{
    BY_HANDLE_FILE_INFORMATION info;
    if (m_hFile == kNoFile || !::GetFileInformationByHandle(Handle(m_hFile), &info))
        return false;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status.lastWriteUtc = UnixSecondsFromFileTime(info.ftLastWriteTime);
    // The volume and the file's index on it name the file for as long as it exists, whatever it
    // is called meanwhile.
    const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    status.identity = std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
    return true;
}

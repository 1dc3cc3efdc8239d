#include "platform/HostLock.h"

#include <windows.h>

#include <climits>
#include <cstdlib>

#include "platform/WideText_win32.h"

namespace {

HANDLE Handle(std::intptr_t file)
{
    return reinterpret_cast<HANDLE>(file);
}

// The locked byte lies far past the process id written at the start, so that a second host can
// still read who holds the lock: a locked range cannot be read through another handle.
OVERLAPPED LockedRange()
{
    OVERLAPPED range = {};
    range.Offset = 0;
    range.OffsetHigh = 0x40000000u;
    return range;
}

// The process id the holder wrote, or 0 when none is there (yet).
long ReadHolderPid(HANDLE file)
{
    char text[32] = {};
    OVERLAPPED start = {};
    DWORD got = 0;
    if (!::ReadFile(file, text, sizeof text - 1, &got, &start) || got == 0)
        return 0;
    text[got] = '\0';
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && (*end == '\n' || *end == '\0') && pid > 0 ? pid : 0;
}

}  // namespace

CHostLock::~CHostLock()
{
    if (m_hFile != kNoFile)
        ::CloseHandle(Handle(m_hFile));
}

bool CHostLock::Acquire(const std::string& path, long& holderPid, std::string& error)
{
    holderPid = 0;
    error.clear();
    if (m_hFile != kNoFile)
        return true;
    const std::wstring wide = WideFromUtf8(path);
    if (wide.empty())
    {
        error = "cannot open " + path + ": not a valid path";
        return false;
    }
    // Other hosts may open it to learn who holds it; nobody may delete or rename it meanwhile.
    // FILE_FLAG_OPEN_REPARSE_POINT: a link in its place is opened as itself, and refused.
    const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        error = "cannot open " + path + ": " + SystemErrorText(::GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file, &info) || ::GetFileType(file) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    {
        error = "cannot lock " + path + ": not a regular file of its own";
        ::CloseHandle(file);
        return false;
    }
    OVERLAPPED range = LockedRange();
    // Held through this handle until the process ends, however it ends.
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range))
    {
        m_hFile = reinterpret_cast<std::intptr_t>(file);
        // For whoever looks at the file; the lock itself is what counts.
        const std::string pid = std::to_string(static_cast<unsigned long>(::GetCurrentProcessId())) + "\n";
        LARGE_INTEGER start;
        start.QuadPart = 0;
        DWORD written = 0;
        if (::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(file))
            ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
        return true;
    }
    const DWORD lockError = ::GetLastError();
    if (lockError != ERROR_LOCK_VIOLATION && lockError != ERROR_IO_PENDING)
    {
        error = "cannot lock " + path + ": " + SystemErrorText(lockError);
        ::CloseHandle(file);
        return false;
    }
    // The holder writes its id right after it took the lock: look a few times before giving up.
    for (int attempt = 0; attempt < 20 && holderPid == 0; ++attempt)
    {
        holderPid = ReadHolderPid(file);
        if (holderPid == 0)
            ::Sleep(5);
    }
    ::CloseHandle(file);
    return false;
}

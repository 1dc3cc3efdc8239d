// POCO's headers before <windows.h>, which they want to include their own way.
#include <Poco/Exception.h>
#include <Poco/File.h>

#include "platform/FileSystem.h"

#include <windows.h>

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "platform/NativePath.h"
#include "platform/RegularFile_win32.h"
#include "platform/WideText_win32.h"

namespace {

// An empty path, or one that is no valid UTF-8, is a plain file error for the throwing calls.
std::wstring CheckedWidePath(const std::string& path)
{
    if (path.empty())
        throw Poco::FileException("empty path");
    const std::wstring wide = WideNativePath(path);
    if (wide.empty())
        throw Poco::FileException("not a valid path", path);
    return wide;
}

[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path, DWORD error)
{
    const std::string message = what + ": " + SystemErrorText(error);
    switch (error)
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        throw Poco::FileNotFoundException(message, path);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        throw Poco::FileAccessDeniedException(message, path);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
        throw Poco::WriteFileException(message, path);
    default:
        throw Poco::FileException(message, path);
    }
}

// The attributes of what the path names, a link followed to its target; false when nothing is
// there (a dangling link included).
bool FollowedAttributes(const std::wstring& wide, DWORD& attributes)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    const EntryKind kind = LookAtEntry(wide, &data);
    if (kind == EntryKind::Missing)
        return false;
    if (kind == EntryKind::Device || kind == EntryKind::Fifo)
    {
        attributes = FILE_ATTRIBUTE_DEVICE;
        return true;
    }
    if (kind != EntryKind::SymbolicLink)
    {
        attributes = data.dwFileAttributes;
        return true;
    }
    // No access asked for: only the target's facts are wanted.
    const CHandle target(::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!target.IsOpen() || !::GetFileInformationByHandle(target.Get(), &info))
        return false;
    attributes = info.dwFileAttributes;
    return true;
}

// Identity of the file the path names (links followed), without opening it for reading.
bool FileIdentity(const std::wstring& wide, DWORD& volume, std::uint64_t& index)
{
    const CHandle file(::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!file.IsOpen() || !::GetFileInformationByHandle(file.Get(), &info))
        return false;
    volume = info.dwVolumeSerialNumber;
    index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// Copies what is left of `in` to `out`.
void CopyContent(HANDLE in, HANDLE out, const std::string& source, const std::string& target)
{
    constexpr DWORD kBlock = 128 * 1024;
    std::unique_ptr<char[]> buffer(new char[kBlock]);
    for (;;)
    {
        DWORD got = 0;
        if (!::ReadFile(in, buffer.get(), kBlock, &got, nullptr))
            ThrowFileError("cannot read", source, ::GetLastError());
        if (got == 0)
            return;
        for (DWORD written = 0; written < got;)
        {
            DWORD put = 0;
            if (!::WriteFile(out, buffer.get() + written, got - written, &put, nullptr))
                ThrowFileError("cannot write", target, ::GetLastError());
            if (put == 0)
                ThrowFileError("cannot write", target, ERROR_WRITE_FAULT);
            written += put;
        }
    }
}

// Removes a file, also a read-only one, as unlinking does on POSIX; the system's error code,
// ERROR_SUCCESS when it is gone.
DWORD DeleteClearingReadOnly(const std::wstring& wide)
{
    if (::DeleteFileW(wide.c_str()))
        return ERROR_SUCCESS;
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED)
        return error;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return error;
    if (!::SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
        return error;
    if (::DeleteFileW(wide.c_str()))
        return ERROR_SUCCESS;
    const DWORD second = ::GetLastError();
    // Left as it was found.
    ::SetFileAttributesW(wide.c_str(), attributes);
    return second;
}

bool IsDotEntry(const wchar_t* name)
{
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

}  // namespace

EntryKind GetEntryKind(const std::string& path)
{
    if (path.empty())
        return EntryKind::Missing;
    return LookAtEntry(WideNativePath(path));
}

bool PathExists(const std::string& path)
{
    DWORD attributes = 0;
    return !path.empty() && FollowedAttributes(WideNativePath(path), attributes);
}

bool IsDirectory(const std::string& path)
{
    DWORD attributes = 0;
    return !path.empty() && FollowedAttributes(WideNativePath(path), attributes) &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
}

void CreateDirectories(const std::string& path)
{
    CheckedWidePath(path);
    // Poco takes UTF-8 paths on Windows. Who may write the new directories is their ACL's
    // matter, inherited from the directory they are made in: there are no group and other bits
    // to take away.
    Poco::File directory(NativePath(path));
    directory.createDirectories();
    // Poco leaves a file of that name in place without a word; the caller needs a directory.
    if (!IsDirectory(path))
        throw Poco::FileExistsException("not a directory", path);
}

void CopyFileKeepingTime(const std::string& source, const std::string& target)
{
    const std::wstring from = CheckedWidePath(source);
    const std::wstring to = CheckedWidePath(target);
    // The rename would put the copy in the directory's place, or fail on it.
    if (to.back() == L'\\')
        throw Poco::FileException("target names a directory", target);

    // The source is read through this one handle, opened once with every sharing mode so that
    // the product may go on writing, renaming or deleting it meanwhile.
    BY_HANDLE_FILE_INFORMATION sourceInfo;
    EntryKind kind = EntryKind::Missing;
    DWORD openError = ERROR_SUCCESS;
    WIN32_FILE_ATTRIBUTE_DATA looked;
    const CHandle in(OpenRegularFile(from, sourceInfo, kind, openError, &looked));
    if (!in.IsOpen())
    {
        if (kind == EntryKind::Missing)
            throw Poco::FileNotFoundException(source);
        if (kind != EntryKind::RegularFile)
            throw Poco::FileException(std::string("not a regular file (") + DescribeEntryKind(kind) + ")", source);
        ThrowFileError("cannot open", source, openError);
    }

    DWORD targetAttributes = 0;
    if (FollowedAttributes(to, targetAttributes))
    {
        if ((targetAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            throw Poco::FileExistsException("a directory is in the way", target);
        // Copying a file over itself would truncate it to nothing.
        DWORD volume = 0;
        std::uint64_t index = 0;
        const std::uint64_t sourceIndex =
            (static_cast<std::uint64_t>(sourceInfo.nFileIndexHigh) << 32) | sourceInfo.nFileIndexLow;
        if (FileIdentity(to, volume, index) && volume == sourceInfo.dwVolumeSerialNumber && index == sourceIndex)
            throw Poco::FileException("source and target are the same file", target);
    }

    const std::wstring partial = to + WideFromUtf8(kPartialCopySuffix);
    const std::string partialName = target + kPartialCopySuffix;
    try
    {
        // A partial copy left by an earlier process goes first; CREATE_NEW then refuses whatever
        // appears in its place (a link included) instead of writing through it.
        const DWORD removed = DeleteClearingReadOnly(partial);
        if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND)
            ThrowFileError("cannot remove an earlier partial copy", partialName, removed);
        {
            const CHandle out(::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            if (!out.IsOpen())
                ThrowFileError("cannot create", partialName, ::GetLastError());
            CopyContent(in.Get(), out.Get(), source, target);
            // After the last write, which would otherwise set the time again.
            // The last-write time from the open handle; the access time from the look before the
            // open, since opening may already count as an access.
            if (!::SetFileTime(out.Get(), nullptr, &looked.ftLastAccessTime, &sourceInfo.ftLastWriteTime))
                ThrowFileError("cannot set the times of", target, ::GetLastError());
            // The copy must be on disk before the rename: once it is in place, the source's name
            // is no longer owed and a lost copy would be lost for good.
            if (!::FlushFileBuffers(out.Get()))
                ThrowFileError("cannot flush", target, ::GetLastError());
        }
        // A read-only older copy would refuse to be replaced.
        const DWORD oldAttributes = ::GetFileAttributesW(to.c_str());
        if (oldAttributes != INVALID_FILE_ATTRIBUTES && (oldAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            (oldAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
            !::SetFileAttributesW(to.c_str(), oldAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
            ThrowFileError("cannot replace the read-only older copy", target, ::GetLastError());
        // Replaces an older copy of the same name in one step; written through, so the new
        // name is on disk when the call returns.
        if (!::MoveFileExW(partial.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            ThrowFileError("cannot rename the copy into place", target, ::GetLastError());
    }
    catch (...)
    {
        // The copy's own failure is the one worth reporting.
        ::DeleteFileW(partial.c_str());
        throw;
    }
}

void RemoveFile(const std::string& path)
{
    const std::wstring wide = CheckedWidePath(path);
    const DWORD error = DeleteClearingReadOnly(wide);
    if (error != ERROR_SUCCESS)
        ThrowFileError("cannot remove", path, error);
}

std::vector<std::string> ListRegularFiles(const std::string& directory)
{
    std::vector<std::string> names;
    if (directory.empty())
        return names;
    std::wstring search = WideNativePath(directory);
    if (search.empty())
        return names;
    if (search.back() != L'\\')
        search += L'\\';
    search += L'*';
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileW(search.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do
    {
        std::string name;
        if (IsDotEntry(entry.cFileName) || !Utf8FromWide(entry.cFileName, std::wcslen(entry.cFileName), name))
            continue;
        // A module path uses "\" as a separator, so it could never name such a file.
        if (name.find('\\') != std::string::npos || IsPartialCopyName(name))
            continue;
        // A link is nothing the module made, whatever it points to.
        if (EntryKindOfAttributes(entry.dwFileAttributes) == EntryKind::RegularFile)
            names.push_back(name);
    } while (::FindNextFileW(find, &entry));
    // The end, or a read error: either way the listing stops here.
    ::FindClose(find);
    return names;
}

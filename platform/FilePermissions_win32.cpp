#include "platform/FilePermissions.h"

#include <windows.h>

#include "platform/RegularFile_win32.h"
#include "platform/WideText_win32.h"

bool PrepareOwnerWritableFile(const std::string& path)
{
    if (path.empty())
        return false;
    const std::wstring wide = WideNativePath(path);
    // Only a regular file of its own, or nothing, may be there: a device name is refused before
    // anything is opened.
    const EntryKind kind = LookAtEntry(wide);
    if (kind != EntryKind::RegularFile && kind != EntryKind::Missing)
        return false;
    // FILE_FLAG_OPEN_REPARSE_POINT: a link planted in the file's place is opened as itself and
    // refused below, never its target. Without FILE_FLAG_BACKUP_SEMANTICS a directory does not
    // open. Who may write the file is its ACL's matter, inherited from the folder it is made
    // in; there are no group and other bits to take away.
    const CHandle file(::CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.IsOpen() || ::GetFileType(file.Get()) != FILE_TYPE_DISK)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file.Get(), &info))
        return false;
    // A read-only file could not be appended to by the logger.
    return EntryKindOfAttributes(info.dwFileAttributes) == EntryKind::RegularFile &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
}

#include "platform/DirectorySearch.h"
#include "platform/FileSystem.h"

#include <windows.h>

#include <cwchar>

#include "platform/NativePath.h"
#include "platform/RegularFile_win32.h"
#include "platform/WideText_win32.h"

namespace {

bool IsDotEntry(const wchar_t* name)
{
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

}  // namespace

bool SearchDirectory(const std::string& directory, const std::string& pattern, std::vector<FoundFile>& found,
                     std::vector<PassedOverEntry>* passedOver)
{
    std::wstring search = WideNativePath(directory);
    if (search.empty())
        return false;
    // Every entry is listed and matched here: the system's own matching also tries each name's
    // short 8.3 form ("*.log" would find "a.logx" as "A~1.LOG"), and a pattern handed to it
    // could name another directory.
    if (search.back() != L'\\')
        search += L'\\';
    search += L'*';
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileW(search.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return false;

    std::vector<FoundFile> matches;
    do
    {
        if (IsDotEntry(entry.cFileName))
            continue;
        std::string name;
        // A name that is no valid UTF-16 could never be named by a module path.
        if (!Utf8FromWide(entry.cFileName, std::wcslen(entry.cFileName), name) || name.find('\\') != std::string::npos ||
            IsPartialCopyName(name))
            continue;
        if (!WildcardMatch(pattern, name))
            continue;
        // The search's own record says what the entry is and when it was last written; no file
        // is opened. A reparse point (a link, a junction) is never taken for what it points to.
        const EntryKind kind = EntryKindOfAttributes(entry.dwFileAttributes);
        if (kind != EntryKind::RegularFile)
        {
            if (passedOver != nullptr)
                passedOver->push_back(PassedOverEntry{name, kind});
            continue;
        }
        matches.push_back(FoundFile{name, UnixSecondsFromFileTime(entry.ftLastWriteTime)});
    } while (::FindNextFileW(find, &entry));
    // The end, or a read error: either way the listing stops here.
    ::FindClose(find);

    if (matches.empty())
        return false;
    found.insert(found.end(), std::make_move_iterator(matches.begin()), std::make_move_iterator(matches.end()));
    return true;
}

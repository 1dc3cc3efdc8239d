#include "platform/DirectorySearch.h"
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/NativePath.h"
#include "platform/RegularFile_posix.h"

namespace {

bool IsDotEntry(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool SearchDirectory(const std::string& directory, const std::string& pattern, std::vector<FoundFile>& found,
                     std::vector<PassedOverEntry>* passedOver)
{
    DIR* dir = ::opendir(NativePath(directory).c_str());
    if (dir == nullptr)
        return false;
    const int dirFd = ::dirfd(dir);

    std::vector<FoundFile> matches;
    for (;;)
    {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            break;  // the end, or a read error: either way the listing stops here
        const char* name = entry->d_name;
        if (IsDotEntry(name))
            continue;
        // A module path uses "\" as a separator, so it could never name such a file.
        if (std::strchr(name, '\\') != nullptr || IsPartialCopyName(name))
            continue;
        if (!WildcardMatch(pattern, name))
            continue;
        // Not following links: a link in a product's folder could make the module copy and
        // upload any file it can read. An entry gone since the listing is simply not there.
        struct stat st;
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(st.st_mode))
        {
            if (passedOver != nullptr)
                passedOver->push_back(PassedOverEntry{name, EntryKindOfMode(st.st_mode)});
            continue;
        }
        matches.push_back(FoundFile{name, static_cast<std::int64_t>(st.st_mtim.tv_sec)});
    }
    ::closedir(dir);

    if (matches.empty())
        return false;
    found.insert(found.end(), std::make_move_iterator(matches.begin()), std::make_move_iterator(matches.end()));
    return true;
}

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

char FoldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Index just past the character starting at `at`: names are UTF-8, and "?" stands for one
// character, not one byte. Stray continuation bytes count as characters of their own.
std::size_t NextCharacter(std::string_view name, std::size_t at)
{
    ++at;
    while (at < name.size() && (static_cast<unsigned char>(name[at]) & 0xC0u) == 0x80u)
        ++at;
    return at;
}

// Greedy match remembering only the last "*": each "*" restarts the search for the rest, so
// the cost is bounded by pattern length times name length whatever the pattern.
bool PlainMatch(std::string_view pattern, std::string_view name)
{
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starPattern = std::string_view::npos;
    std::size_t starName = 0;
    while (n < name.size())
    {
        if (p < pattern.size() && pattern[p] == '*')
        {
            starPattern = p++;
            starName = n;
        }
        else if (p < pattern.size() && pattern[p] == '?')
        {
            ++p;
            n = NextCharacter(name, n);
        }
        else if (p < pattern.size() && FoldAscii(pattern[p]) == FoldAscii(name[n]))
        {
            ++p;
            ++n;
        }
        else if (starPattern != std::string_view::npos)
        {
            p = starPattern + 1;
            starName = NextCharacter(name, starName);
            n = starName;
        }
        else
        {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool IsDotEntry(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name)
{
    if (PlainMatch(pattern, name))
        return true;
    // The Windows search lets a trailing ".*" also match the end of a name, which is why
    // "*.*" matches names without a dot and "app.*" matches "app".
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*")
        return PlainMatch(pattern.substr(0, pattern.size() - 2), name);
    return false;
}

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

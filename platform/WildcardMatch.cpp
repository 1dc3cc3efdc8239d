#include "platform/DirectorySearch.h"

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

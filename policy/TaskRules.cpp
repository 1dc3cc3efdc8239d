#include "policy/TaskRules.h"

#include <string_view>
#include <vector>

#include "platform/HostFiles.h"

namespace {

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

bool HoldsSeparator(std::string_view text)
{
    return text.find_first_of("\\/") != std::string_view::npos;
}

// The system's path calls end a path at its first NUL, so such a text names another path
// than the one these rules look at.
bool HoldsNul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

// The components of a path, split at either separator, without empty and "." components.
std::vector<std::string_view> PathComponents(std::string_view path)
{
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size())
    {
        std::size_t end = start;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        const std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".")
            components.push_back(component);
        start = end + 1;
    }
    return components;
}

std::string CheckDataDirectory(const std::string& filePath)
{
    if (filePath.empty())
        return "FilePath must not be empty";
    if (HoldsNul(filePath))
        return "FilePath must not hold a NUL character";
    if (!IsSeparator(filePath.front()))
        return "FilePath must begin with a path separator";
    const std::vector<std::string_view> components = PathComponents(filePath);
    for (const std::string_view component : components)
    {
        if (component == "..")
            return "FilePath must not hold a \"..\" component";
    }
    if (components.empty())
        return "FilePath must name a directory inside the host directory, not the host directory itself";
    // The data directory is strictly inside the host directory, so it can only meet the "log"
    // folder or any other name of the host's own (each a child of the host directory) by being
    // it or lying inside it. Letter case is ignored because the folder is one folder on a
    // case-insensitive file system.
    if (EqualsIgnoringAsciiCase(components.front(), "log"))
        return "FilePath must not be or lie inside the log folder";
    for (const std::string& owned : HostOwnedNames())
    {
        std::string lower;
        for (const char c : owned)
            lower += LowerAscii(c);
        if (EqualsIgnoringAsciiCase(components.front(), lower))
            return "FilePath must not be or lie inside \"" + owned + "\", which the host directory holds of its own";
    }
    return "";
}

std::string_view WithoutTrailingBackslashes(std::string_view key)
{
    while (!key.empty() && key.back() == '\\')
        key.remove_suffix(1);
    return key;
}

// The task's key is the module's base key followed directly by RegistryLocation; the store
// drops trailing "\" of a key name and refuses an empty name between two.
std::string CheckRegistryLocation(const std::string& location)
{
    if (HoldsNul(location))
        return "RegistryLocation must not hold a NUL character";
    const std::string_view key = WithoutTrailingBackslashes(location);
    if (key.empty())
        return "";
    if (key.front() != '\\')
        return "RegistryLocation must begin with \"\\\" to name a key below the module's base key";
    if (key.find("\\\\") != std::string_view::npos)
        return "RegistryLocation must not hold an empty key name (\"\\\\\")";
    return "";
}

std::string CheckPlainName(const char* key, const std::string& name)
{
    if (HoldsNul(name))
        return std::string(key) + " must not hold a NUL character";
    if (name.empty() || name == "." || name == ".." || HoldsSeparator(name))
        return std::string(key) + " must be one plain name";
    return "";
}

// More record columns than any log line has fields: each column may take a long field again, so
// such a list only makes records huge (lines whose record would still be too large are skipped).
constexpr std::size_t kMaxIndexEntries = 1000;

// The entries of "Index" as the collector takes them: split at ';', blanks trimmed, empty ones left out.
std::size_t CountIndexEntries(std::string_view index)
{
    std::size_t count = 0;
    bool inEntry = false;
    for (const char c : index)
    {
        if (c == ';')
            inEntry = false;
        else if (!inEntry && c != ' ' && (c < '\t' || c > '\r'))
        {
            inEntry = true;
            ++count;
        }
    }
    return count;
}

} // namespace

std::string CheckTaskConfig(LogTaskConfig& task)
{
    std::string reason = CheckDataDirectory(task.FilePath);
    if (reason.empty())
        reason = CheckPlainName("FileName", task.FileName);
    if (reason.empty())
        reason = CheckPlainName("LogName", task.LogName);
    if (reason.empty() && HoldsNul(task.Matchrule))
        reason = "Matchrule must not hold a NUL character";
    if (reason.empty() && HoldsSeparator(task.Matchrule))
        reason = "Matchrule must not hold a path separator";
    // The split advances by Mobilesize after each separator; below 1 it never advances.
    if (reason.empty() && task.Mobilesize < 1)
        reason = "Mobilesize must be at least 1";
    if (reason.empty() && CountIndexEntries(task.Index) > kMaxIndexEntries)
        reason = "Index must not have more than " + std::to_string(kMaxIndexEntries) + " entries";
    if (reason.empty())
        reason = CheckRegistryLocation(task.RegistryLocation);
    if (!reason.empty())
        return reason;

    // File names are appended directly to the data directory.
    if (!IsSeparator(task.FilePath.back()))
        task.FilePath += task.FilePath.find('\\') != std::string::npos ? '\\' : '/';
    return "";
}

std::vector<std::string> FoldedPathComponents(const std::string& filePath)
{
    std::vector<std::string> folded;
    for (const std::string_view component : PathComponents(filePath))
    {
        std::string lower;
        for (const char c : component)
            lower += LowerAscii(c);
        folded.push_back(std::move(lower));
    }
    return folded;
}

std::string FoldedRegistryLocation(const std::string& registryLocation)
{
    std::string folded;
    for (const char c : WithoutTrailingBackslashes(registryLocation))
        folded += LowerAscii(c);
    return folded;
}

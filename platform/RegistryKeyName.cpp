/*
 * Puts registry key names into the form the store uses and takes that form apart. StoredKeyPath
 * settles the root key's spelling and drops trailing backslashes; KeyAndAncestors and IsRootKey
 * then look only for separators and check nothing, so they need a path that has been through it.
 */
#include "platform/RegistryKeyName.h"

#include <string_view>

#include <Poco/Exception.h>
#include <Poco/String.h>

namespace {

const char* const kRootKeys[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
                                 "HKEY_USERS", "HKEY_CURRENT_CONFIG"};

}  // namespace

std::string StoredKeyPath(const std::string& fullKeyName)
{
    std::string_view name(fullKeyName);
    while (!name.empty() && name.back() == '\\')
        name.remove_suffix(1);
    const std::size_t rootEnd = name.find('\\');
    // Without a separator rootEnd is npos and substr takes the whole name, so "hkey_users\" yields
    // the root "hkey_users".
    const std::string root(name.substr(0, rootEnd));
    const char* canonicalRoot = nullptr;
    for (const char* candidate : kRootKeys)
        if (Poco::icompare(root, std::string(candidate)) == 0)
            canonicalRoot = candidate;
    if (canonicalRoot == nullptr)
        throw Poco::InvalidArgumentException("Registry key \"" + fullKeyName +
                                             "\" does not start with a root key such as HKEY_LOCAL_MACHINE");
    if (rootEnd == std::string_view::npos)
        return canonicalRoot;
    const std::string_view rest = name.substr(rootEnd + 1);
    if (rest.empty() || rest.find("\\\\") != std::string_view::npos)
        throw Poco::InvalidArgumentException("Registry key \"" + fullKeyName + "\" has an empty subkey name");
    return std::string(canonicalRoot) + "\\" + std::string(rest);
}

std::vector<std::string> KeyAndAncestors(const std::string& path)
{
    std::vector<std::string> keys;
    std::size_t separator = path.find('\\');
    while (separator != std::string::npos)
    {
        // Looking for the next separator before cutting skips the bare root key and lists parents
        // before children: "HKEY_USERS\A\B" gives "HKEY_USERS\A", then, with npos, the whole path.
        // A root key alone gives an empty list.
        separator = path.find('\\', separator + 1);
        keys.push_back(path.substr(0, separator));
    }
    return keys;
}

bool IsRootKey(const std::string& path)
{
    return path.find('\\') == std::string::npos;
}

std::string DescribeValue(const std::string& keyName, const std::string& valueName)
{
    return "value \"" + valueName + "\" of registry key " + keyName;
}

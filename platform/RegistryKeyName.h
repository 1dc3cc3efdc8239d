#pragma once
#include <string>
#include <vector>

// How the registry store names keys, whatever backs it.

// The name a key is stored under: the root key in capitals, then the subkeys as given, joined
// by "\". Trailing separators are dropped. Raises Poco::InvalidArgumentException naming the key
// when it does not start with a root key or has an empty subkey name, as in the registry.
std::string StoredKeyPath(const std::string& fullKeyName);

// The stored names of the keys above `path` (not the root key, which always exists), then `path`.
std::vector<std::string> KeyAndAncestors(const std::string& path);

// True for a stored name that is a root key alone.
bool IsRootKey(const std::string& path);

// How an error message names a value: "value "<name>" of registry key <key>".
std::string DescribeValue(const std::string& keyName, const std::string& valueName);

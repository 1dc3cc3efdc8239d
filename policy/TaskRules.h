#pragma once
#include <string>
#include <vector>

#include "policy/LogTaskConfig.h"

// Checks an enabled task before a collector may run it. The data directory is deleted from
// and the log directory read from, so paths that leave the host directory, or that make the
// two overlap, are refused, and so is a data directory that is or lies in any other file or
// folder the host directory holds of its own (HostOwnedNames: the channel's home, the store,
// the service unit's folder, ...); so are names that are not one plain name, a "Matchrule" with
// a path separator, a "Mobilesize" below 1, an "Index" of more than 1000 entries, and a
// "RegistryLocation" that does not name a key of the module's own (one that does not start
// with "\" would extend the base key's last name) or that holds an empty key name, which the
// store cannot make. `Enable` is not looked at.
// Returns an empty text when the task may run, and then gives `FilePath` its final separator
// when it lacks one ("\" when it holds a backslash, else "/"); otherwise returns the reason it
// is refused, naming the key, and leaves the task unchanged.
std::string CheckTaskConfig(LogTaskConfig& task);

// The components of a FilePath with ASCII letters in lower case, without empty and "."
// components. Two data directories are one folder, or one lies in the other, when one list
// starts with the other; letter case is ignored because on a case-insensitive file system
// they would be one folder.
std::vector<std::string> FoldedPathComponents(const std::string& filePath);

// The key a RegistryLocation names below the module's base key, as the registry store compares
// key names: ASCII letters in lower case, trailing "\" dropped. Empty for the base key itself.
std::string FoldedRegistryLocation(const std::string& registryLocation);

#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One entry found by a directory search.
struct FoundFile
{
    std::string name;               // bare name, no directory
    std::int64_t lastWriteUtc = 0;  // last-write time, seconds since 1970-01-01 UTC
};

// Windows wildcard match: "*" any run (also empty), "?" one character (one UTF-8 sequence),
// ASCII letter case ignored, and a trailing ".*" also matches the end of a name, so "*.*"
// matches every name (with or without a dot). Time is bounded by pattern length times name
// length, whatever the pattern.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// Appends to `found` the regular files directly in `directory` (a module path) whose names
// match `pattern`, each with its last-write time, in the order the system returns them. A link
// to a regular file counts as that file; directories, dangling links, other entries and names
// containing "\" are left out. No file is opened. Returns false, with `found` untouched, when
// the directory cannot be read or nothing matches (the "found nothing" of a Windows search).
bool SearchDirectory(const std::string& directory, const std::string& pattern, std::vector<FoundFile>& found);

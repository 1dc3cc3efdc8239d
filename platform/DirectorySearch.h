#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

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

// An entry whose name matches a search but which is not a regular file of its own.
struct PassedOverEntry
{
    std::string name;
    EntryKind kind = EntryKind::Other;
};

// Appends to `found` the regular files directly in `directory` (a module path) whose names
// match `pattern`, each with its last-write time, in the order the system returns them. Links
// are not followed: a link (to a regular file or not), a directory, a FIFO, a device or a socket
// whose name matches is left out of `found` and, when `passedOver` is given, appended to it
// with its kind. Names containing "\" and partial copies are left out without a word. No file is
// opened. Returns false, with `found` untouched, when the directory cannot be read or no regular
// file matches (the "found nothing" of a Windows search); `passedOver` is filled all the same.
// On Windows the search lists every entry and matches its UTF-8 name with WildcardMatch, as on
// POSIX (the system's own matching would also try 8.3 short names); times come from the
// search's record, and a reparse point (link, junction) is passed over as a link.
bool SearchDirectory(const std::string& directory, const std::string& pattern, std::vector<FoundFile>& found,
                     std::vector<PassedOverEntry>* passedOver = nullptr);

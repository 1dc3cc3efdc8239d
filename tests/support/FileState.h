#pragma once
// What a test sees of files another process writes: size, last-write time, the regular files of
// a directory, and a wait that puts the next write into a later second than the last one.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Last-write time of a file, seconds since 1970 UTC; -1 when it cannot be had.
std::int64_t LastWriteSeconds(const std::string& path);
// Size of a file in bytes; -1 when it cannot be had.
std::int64_t FileBytes(const std::string& path);
// Regular files in a directory, sorted; none when it is missing.
std::vector<std::string> FilesIn(const std::string& directory);

// Waits (at most a few seconds) until the clock has left `second` (seconds since 1970 UTC), with
// a margin for the coarse clock file times come from, so that a write now falls in a later second.
void WaitPastSecond(std::int64_t second);
// The same for the second of the file's last write; returns at once when it has none.
void WaitPastSecondOf(const std::string& path);

}  // namespace testsupport

#pragma once
#include <string>

// Full path of the running process's executable, as wide text; empty when it cannot be had.
std::wstring ExecutablePathW();

// Full path of the running process's executable, UTF-8; empty when it cannot be had.
std::string ExecutablePathUtf8();

// Directory of the running process's executable, UTF-8, without a trailing separator: the
// executable's path up to its last "/" or "\" (the whole path when it has none; "C:" for
// "C:\host.exe").
std::string ExecutableDirectoryUtf8();

// Makes ExecutablePathW() report `path` instead of the real executable (tests lay out
// temporary host directories this way). An empty path restores the real one.
void SetExecutablePathForTesting(const std::string& path);

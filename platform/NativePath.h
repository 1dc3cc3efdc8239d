#pragma once
#include <string>

// The module builds paths with "\" as separator. This turns such a path into the form the
// file system wants; on POSIX every "\" becomes "/", so "\data\fw\" and "/data/fw/" both work.
std::string NativePath(const std::string& modulePath);

// True for a character that separates path components in module paths ("\" or "/").
bool IsPathSeparator(char c);

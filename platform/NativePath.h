#pragma once
#include <string>

// The module builds paths as the host directory followed by parts in its own form, with "\"
// as separator (fixed names, and names from a policy). This turns such a path into the form
// the file system wants: on POSIX every "\" after the host directory becomes "/", so
// "\data\fw\" and "/data/fw/" both work. The host directory at its head (GetHostDirectory())
// is the name of a real directory and is kept as it is, a "\" in it included. A path that does
// not start with the host directory is converted whole.
std::string NativePath(const std::string& modulePath);

// True for a character that separates path components in module paths ("\" or "/").
bool IsPathSeparator(char c);

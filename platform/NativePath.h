#pragma once
#include <string>

// The module builds paths as the host directory followed by parts in its own form, with "\"
// as separator (fixed names, and names from a policy). This turns such a path into the form
// the file system wants: on POSIX every "\" after the host directory becomes "/", on Windows
// every "/" after it becomes "\", so "\data\fw\" and "/data/fw/" both work. The host
// directory at its head (GetHostDirectory()) is the name of a real directory and is kept as it
// is, a "\" in it included. A path that does not start with the host directory is converted
// whole.
//
// Module paths are UTF-8 text on every system: the host directory is UTF-8 (GetHostDirectory),
// a policy's JSON is UTF-8, and so the parts joined to them are too. Every platform function
// that takes or returns a path or a file name (the searches, the file operations, the loader)
// reads and writes UTF-8; on Windows it converts to UTF-16 for the wide file API and back, never
// through the system code page, so a host directory or a file name with letters outside that
// code page works. The code-page converters of CodePage.h are for text, not for paths.
std::string NativePath(const std::string& modulePath);

// True for a character that separates path components in module paths ("\" or "/").
bool IsPathSeparator(char c);

// The separator the file system wants: "/" on POSIX, "\" on Windows.
extern const char kNativeSeparator;

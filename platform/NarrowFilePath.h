#pragma once
#include <string>

// A form of a module path (UTF-8, see NativePath.h) that the system's narrow file API (fopen,
// std::ofstream with a char name, rename, remove) opens as the same file, for libraries that
// only take narrow names (the logging library's file appender). The directory the file lies in
// is created when it is missing, since a form may only exist for a directory that exists.
// On POSIX that is the native path itself: file names are bytes there.
// On Windows the narrow API reads its names in the code page of the file API (the ANSI one),
// which holds few of the letters a UTF-8 path may have. The native path is returned as it is
// when it converts exactly; else the directory's short (8.3) name, in that code page, followed
// by the file name, which must itself convert exactly. Other files named from the result by
// appending to it (".1", ".2" of a rolling log) land in the same directory.
// Empty when no such form exists: the directory cannot be made, the volume keeps no short names
// or the file name has letters outside the code page.
std::string NarrowFileApiPath(const std::string& modulePath);

#pragma once
#include <string>

using LibraryHandle = void*;

// Loads a shared library from a full path (UTF-8; on Windows the libraries it needs are looked
// for beside it first). Returns null on failure.
LibraryHandle LoadDynamicLibrary(const std::string& path);

// Address of a name the library itself exports, or null when it lacks it (a name that only a
// library it depends on defines does not count).
void* FindLibraryExport(LibraryHandle library, const char* name);

// Releases one reference taken by LoadDynamicLibrary. A null handle is ignored.
void FreeDynamicLibrary(LibraryHandle library);

// Handle of the loaded module that contains `address`, without taking a reference on it;
// null when none can be had.
LibraryHandle OwnModuleHandle(const void* address);

// The file name a library with the given base name has on this system ("tavrix" ->
// "libtavrix.so", on Windows "tavrix.dll").
std::string LibraryFileName(const std::string& baseName);

// Text of the last loader error on this thread, for diagnostics; empty when none came since
// the last call.
std::string LastLibraryError();

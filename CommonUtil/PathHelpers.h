#pragma once
#include <string>

// Full path of the host process's executable (not of this module); empty when unknown.
std::wstring GetModuleFilePathW();
// The same path as UTF-8; empty when unknown.
std::string GetModuleFilePath();
// Directory of the host executable, UTF-8, without a trailing separator; the root of every
// path the module builds.
std::string GetHostDirectory();
// Makes sure the directory exists, creating missing parents; never fails outwards.
void EnsureDirectory(const char* path);

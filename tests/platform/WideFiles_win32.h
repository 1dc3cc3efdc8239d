#pragma once
// Files made and looked at through the wide Win32 API directly, so that the platform layer's
// own conversions are checked against the system and not against themselves.
#include <windows.h>

#include <cstdint>
#include <string>

namespace widefiles {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

void Write(const std::wstring& path, const std::string& content);
std::string Read(const std::wstring& path);
bool Exists(const std::wstring& path);
void MakeDirectory(const std::wstring& path);
// Last-write and last-access times in seconds since 1970 UTC.
void SetTimes(const std::wstring& path, std::int64_t lastWrite, std::int64_t lastAccess);
std::int64_t LastWrite(const std::wstring& path);
std::int64_t LastAccess(const std::wstring& path);
DWORD Attributes(const std::wstring& path);

}  // namespace widefiles

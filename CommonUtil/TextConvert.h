#pragma once
#include <string>

// Narrow text in `codePage` (0: the system code page) to wide text; empty on failure.
std::wstring ToWideString(const std::string& text, unsigned codePage);
// Wide text to narrow text in `codePage`; empty on failure.
std::string ToNarrowString(const std::wstring& text, unsigned codePage);

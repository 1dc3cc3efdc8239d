#pragma once
#include <cstddef>
#include <string>

// Code page 0 names the system code page: on POSIX that is UTF-8, on Windows the ANSI code page
// (CP_ACP); other numbers are Windows code page numbers (65001 UTF-8, 1252, ...), which POSIX
// takes as UTF-8. Lengths, not terminators, are passed, so embedded NUL bytes convert too.

// Narrow text in `codePage` to wide text; empty when the text does not convert.
std::wstring MultiByteToWide(const char* text, std::size_t length, unsigned codePage);

// Wide text to narrow text in `codePage`; characters the code page lacks become its
// default character; empty when nothing converts.
std::string WideToMultiByte(const wchar_t* text, std::size_t length, unsigned codePage);

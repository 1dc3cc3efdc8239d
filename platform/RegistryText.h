#pragma once
#include <string>

// How the registry's UTF-16 text and the key objects' narrow text map onto each other.
//
// Narrow text is taken as UTF-8. A byte that is not part of a well-formed UTF-8 sequence (text
// in another code page, a cut sequence) is kept as the lone low surrogate U+DC00 + byte, which
// no well-formed UTF-16 text holds on its own, and is turned back into that byte when read: every
// narrow string comes back byte for byte, and well-formed UTF-8 is stored as the text it is, as
// other registry tools show it. A lone surrogate that is no such byte (written by another tool)
// reads as U+FFFD. NUL characters are kept.
std::u16string RegistryTextToUtf16(const std::string& text);
std::string RegistryTextFromUtf16(const std::u16string& text);

#pragma once
#include <cstdint>
#include <string>

// A decimal number as atoi reads it (leading blanks, a sign, digits; 0 without digits), held at
// the 32-bit range instead of overflowing: the policy's numbers ("Mobilesize", Index entries).
std::int32_t DecimalFromText(const std::string& text);

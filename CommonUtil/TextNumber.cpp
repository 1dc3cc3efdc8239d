/*
 * Reads a leading decimal number and ignores what follows it: " 12abc" gives 12, "3000000000"
 * gives 2147483647.
 */
#include "CommonUtil/TextNumber.h"

#include <cstdint>
#include <limits>

std::int32_t DecimalFromText(const std::string& text)
{
    std::size_t at = 0;
    const std::size_t size = text.size();
    while (at < size && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r')))
        ++at;
    bool negative = false;
    if (at < size && (text[at] == '+' || text[at] == '-'))
    {
        negative = text[at] == '-';
        ++at;
    }
    // Accumulate towards the sign's side so that INT32_MIN is reachable; clamp on overflow.
    constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
    std::int64_t result = 0;
    for (; at < size && text[at] >= '0' && text[at] <= '9'; ++at)
    {
        const int digit = text[at] - '0';
        // For "-12" the result goes to -1, then -12. The range check after each digit keeps it
        // within 32 bits before the next multiplication, so the 64-bit value cannot overflow
        // however long the text is.
        result = negative ? result * 10 - digit : result * 10 + digit;
        if (result < lowest)
            return static_cast<std::int32_t>(lowest);
        if (result > highest)
            return static_cast<std::int32_t>(highest);
    }
    return static_cast<std::int32_t>(result);
}

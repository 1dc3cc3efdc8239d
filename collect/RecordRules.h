#pragma once
#include <cstddef>
#include <string_view>

// The rules every record form applies to a line's fields; the forms differ only in how fast
// they apply them.

// A line is uploaded only when it splits into at least this many fields.
constexpr std::size_t kMinAcceptedFields = 14;

// Where the last field begins, given the offset of the line's last separator (npos: there is
// none): just after it, or at 0. It begins no field when it lies at the end of the line: a
// separator that ends the line adds no empty field.
constexpr std::size_t LastFieldStart(std::size_t lastSeparator)
{
    return lastSeparator == std::string_view::npos ? 0 : lastSeparator + 1;
}

// Fields before the last separator lose every double quote; the last field loses one at its
// start and one at its end only.
constexpr std::string_view StripLastField(std::string_view last)
{
    if (!last.empty() && last.front() == '"')
        last.remove_prefix(1);
    if (!last.empty() && last.back() == '"')
        last.remove_suffix(1);
    return last;
}

#pragma once
#include <string_view>

// One field of a split line: a view into the line, and whether every double quote in it is
// to be dropped (fields before the last separator lose all their quotes).
struct FieldView
{
    std::string_view text;
    bool dropQuotes = false;
};

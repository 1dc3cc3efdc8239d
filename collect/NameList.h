#pragma once
#include <string>
#include <vector>

// Lists of file names kept in one registry string value ("pending", "modifiednames"),
// joined by "/", which no file name holds on any system the module runs on.

std::vector<std::string> SplitNameList(const std::string& text);

template <typename Names>
std::string JoinNameList(const Names& names)
{
    std::string text;
    for (const std::string& name : names)
    {
        if (!text.empty())
            text += '/';
        text += name;
    }
    return text;
}

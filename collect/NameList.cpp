/*
 * Cuts a joined list back into its names, in order, dropping empty pieces.
 */
#include "collect/NameList.h"

std::vector<std::string> SplitNameList(const std::string& text)
{
    std::vector<std::string> names;
    std::size_t begin = 0;
    while (begin <= text.size())
    {
        std::size_t end = text.find('/', begin);
        if (end == std::string::npos)
            end = text.size();
        if (end > begin)
            names.push_back(text.substr(begin, end - begin));
        // After the last piece this is size() + 1, which ends the loop.
        begin = end + 1;
    }
    return names;
}

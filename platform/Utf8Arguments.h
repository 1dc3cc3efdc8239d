#pragma once
#include <string>
#include <vector>

// A program's arguments in UTF-8, the text every path of the module and the tools is in. On
// Windows main() gets them in the system code page, which may lack letters of a path; they are
// read again from the wide command line there.
class CUtf8Arguments
{
public:
    CUtf8Arguments(int argc, char** argv);
    int Count() const { return static_cast<int>(m_vecPointers.size()) - 1; }
    // argv-shaped: Count() texts and a null pointer; valid while the object lives.
    char** Values() { return m_vecPointers.data(); }

private:
    std::vector<std::string> m_vecTexts;
    std::vector<char*> m_vecPointers;
};

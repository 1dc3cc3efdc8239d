/*
 * Copies argv's texts unchanged and lists their addresses, closed by a null.
 */
#include "platform/Utf8Arguments.h"

CUtf8Arguments::CUtf8Arguments(int argc, char** argv) : m_vecTexts(argv, argv + argc)
{
    for (std::string& text : m_vecTexts)
        m_vecPointers.push_back(&text[0]);
    m_vecPointers.push_back(nullptr);
}

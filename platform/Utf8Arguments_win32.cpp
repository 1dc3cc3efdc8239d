/*
 * Rebuilds the arguments as UTF-8 from the process's wide command line, or copies argv when that
 * split fails or gives another count.
 */
#include "platform/Utf8Arguments.h"

#include <windows.h>
#include <shellapi.h>

CUtf8Arguments::CUtf8Arguments(int argc, char** argv)
{
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide != nullptr && count == argc)
    {
        for (int i = 0; i < count; ++i)
        {
            // Length -1 makes the count include the terminator: "abc" gives 4, so the text gets 3
            // characters.
            const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
            std::string text(length > 0 ? static_cast<std::size_t>(length - 1) : 0, '\0');
            if (length > 1)
                ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, &text[0], length, nullptr, nullptr);
            m_vecTexts.push_back(text);
        }
    }
    else
    {
        // The C runtime read the command line otherwise than the shell would: keep its reading.
        m_vecTexts.assign(argv, argv + argc);
    }
    if (wide != nullptr)
        ::LocalFree(wide);
    // Addresses are taken once m_vecTexts is complete, since its growth can move the texts.
    for (std::string& text : m_vecTexts)
        m_vecPointers.push_back(&text[0]);
    m_vecPointers.push_back(nullptr);
}

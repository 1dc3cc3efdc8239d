// harvex-log: prints the module's diagnostic log with encoded logger names and messages turned
// back into text. Plain lines pass through unchanged. A line ends with LF or CR LF (the log's
// line end where it was written on Windows); every line is printed with this system's line end.

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CommonUtil/LogEncode.h"
#include "platform/ReadOnlyFile.h"
#include "platform/Utf8Arguments.h"

namespace {

const char* const kUsage =
    "Usage: harvex-log [FILE...]\n"
    "Prints each line of the diagnostic log FILEs (standard input when none is given, or for\n"
    "\"-\") with encoded logger names and messages decoded.\n"
    "\n"
    "  --help   show this text\n"
    "  --       the arguments that follow are file names\n"
    "\n"
    "Exit status: 0 when every file was read, 1 when one could not be, 2 on a usage error.\n";

void DecodeStream(std::istream& in, std::ostream& out)
{
    std::string line;
    while (std::getline(in, line))
    {
        // The CR of a CR LF belongs to the line end, not to the text (nor to an encoded message).
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Standard output is in text mode: '\n' is the system's line end.
        out << DecodeLogLine(line) << '\n';
    }
}

}  // namespace

int main(int argc, char** argv)
{
    CUtf8Arguments arguments(argc, argv);
    argc = arguments.Count();
    argv = arguments.Values();
    std::ios::sync_with_stdio(false);

    std::vector<std::string> files;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (!optionsEnded && arg == "--help")
        {
            std::cout << kUsage;
            return 0;
        }
        if (!optionsEnded && arg == "--")
        {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-')
        {
            std::cerr << "harvex-log: unknown option '" << arg << "'\n" << kUsage;
            return 2;
        }
        files.push_back(arg);
    }
    if (files.empty())
        files.push_back("-");

    int status = 0;
    for (const std::string& file : files)
    {
        if (file == "-")
        {
            DecodeStream(std::cin, std::cout);
            continue;
        }
        // By its UTF-8 name, sharing the file with the logger that writes it: a narrow std::ifstream
        // would read the name in the system code page on Windows and miss a log in a directory
        // with letters outside it.
        CReadOnlyFile source;
        const bool opened = source.Open(file);
        std::string text;
        bool readFailed = false;
        if (opened)
        {
            char buffer[65536];
            std::ptrdiff_t got;
            while ((got = source.Read(buffer, sizeof buffer)) > 0)
                text.append(buffer, static_cast<std::size_t>(got));
            readFailed = got < 0;
        }
        if (!opened)
        {
            std::cout.flush();
            std::cerr << "harvex-log: cannot read '" << file << "'\n";
            status = 1;
            continue;
        }
        std::istringstream in(text);
        DecodeStream(in, std::cout);
        if (readFailed)
        {
            std::cout.flush();
            std::cerr << "harvex-log: error while reading '" << file << "'\n";
            status = 1;
        }
    }
    std::cout.flush();
    if (!std::cout)
    {
        std::cerr << "harvex-log: cannot write to standard output\n";
        return 1;
    }
    return status;
}

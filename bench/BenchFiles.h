#pragma once
#include <string>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

// Where the benchmarks keep their scratch files: the system's temporary directory (TMPDIR or
// /tmp on POSIX, the user's Temp folder on Windows), so that the same program runs on both.

// The path of `name` in the temporary directory.
inline std::string BenchTempPath(const std::string& name)
{
    return Poco::Path::temp() + name;
}

// A new, empty directory of the benchmark's own in the temporary directory; empty when it cannot
// be made.
inline std::string MakeBenchDirectory()
{
    try
    {
        const std::string path = Poco::TemporaryFile::tempName();
        if (Poco::File(path).createDirectory())
            return path;
    }
    catch (const Poco::Exception&)
    {
    }
    return std::string();
}

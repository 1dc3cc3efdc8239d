#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// What the fuzz targets share: a finding ends the run with its detail, and the input is taken
// byte by byte.

[[noreturn]] inline void Finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "FINDING: %s: %s\n", what, detail.c_str());
    std::abort();
}

struct Reader
{
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    // The next byte; false at the end of the input.
    bool Byte(std::uint8_t& out)
    {
        if (at >= size)
            return false;
        out = data[at++];
        return true;
    }
};

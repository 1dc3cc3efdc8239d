/*
 * Reads a whole regular file into memory in 4 KiB steps under a size cap, and turns every failure
 * into a one-line reason, except a missing file, which leaves the reason empty.
 */
#include "channel/ConfigFileText.h"

#include <cstddef>

#include "platform/ChannelFile.h"

namespace {

constexpr std::size_t kMaxConfigBytes = 1u << 20;

}  // namespace

bool ReadConfigFileText(const std::string& path, std::string& text, std::string& error)
{
    text.clear();
    error.clear();
    CChannelFile file;
    switch (file.Open(path, CChannelFile::Access::Read))
    {
    case CChannelFile::OpenResult::Opened:
        break;
    case CChannelFile::OpenResult::Missing:
        return false;
    case CChannelFile::OpenResult::Failed:
        error = "cannot open it: " + LastFileErrorText();
        return false;
    }
    if (!file.IsRegular())
        error = "not a regular file";
    char buffer[4096];
    std::ptrdiff_t got = 0;
    // A file of exactly 1 MiB passes: at 1048576 bytes the loop runs once more and gets 0. One
    // byte more ends it over the cap, so a huge file is not read whole.
    while (error.empty() && text.size() <= kMaxConfigBytes &&
           (got = file.ReadAt(text.size(), buffer, sizeof buffer)) != 0)
    {
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        else
            error = "cannot read it: " + LastFileErrorText();
    }
    file.Close();
    if (error.empty() && text.size() > kMaxConfigBytes)
        error = "larger than 1 MiB";
    return error.empty();
}

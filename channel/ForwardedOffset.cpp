#include "channel/ForwardedOffset.h"

#include "platform/ChannelFile.h"

namespace {

// UINT64_MAX has 20 digits; every 19-digit number fits.
constexpr std::size_t kMostDigits = 19;

}  // namespace

std::string ForwardedOffsetPath(const std::string& recordsPath)
{
    return recordsPath + ".forwarded";
}

ForwardedOffsetStatus LoadForwardedOffset(const std::string& path, std::uint64_t& offset, std::string& failure)
{
    offset = 0;
    CChannelFile file;
    switch (file.Open(path, CChannelFile::Access::Read))
    {
    case CChannelFile::OpenResult::Opened:
        break;
    case CChannelFile::OpenResult::Missing:
        return ForwardedOffsetStatus::Absent;
    case CChannelFile::OpenResult::Failed:
        failure = LastFileErrorText();
        return ForwardedOffsetStatus::Unreadable;
    }
    char text[32] = {};
    const std::ptrdiff_t got = file.ReadAt(0, text, sizeof text - 1);
    file.Close();
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; got > 0 && digits < static_cast<std::size_t>(got) && text[digits] >= '0' && text[digits] <= '9'; ++digits)
        value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    if (got <= 0 || digits == 0 || digits > kMostDigits || text[digits] != '\n')
        return ForwardedOffsetStatus::Invalid;
    offset = value;
    return ForwardedOffsetStatus::Read;
}

bool SaveForwardedOffset(const std::string& path, std::uint64_t offset, std::string& failure)
{
    const std::string temporary = path + ".tmp";
    const std::string text = std::to_string(offset) + "\n";
    CChannelFile file;
    if (file.Open(temporary, CChannelFile::Access::Replace) != CChannelFile::OpenResult::Opened)
    {
        failure = LastFileErrorText();
        return false;
    }
    failure.clear();
    const std::ptrdiff_t written = file.WriteAt(0, text.data(), text.size());
    if (written < 0)
        failure = LastFileErrorText();
    else if (static_cast<std::size_t>(written) != text.size())
        failure = "written in part";
    else if (!file.FlushToDisk())
        failure = LastFileErrorText();
    if (!file.Close() && failure.empty())
        failure = LastFileErrorText();
    if (failure.empty() && !ReplaceChannelFile(temporary, path))
        failure = LastFileErrorText();
    return failure.empty();
}

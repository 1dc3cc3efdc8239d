/*
 * Keeps the place up to which records were forwarded in a small text file, so that forwarding can
 * resume there after a restart. Saving goes through a temporary file that replaces the old one
 * only after a complete write, flush and close. Loading accepts a place only with its closing
 * newline, and SavedForwardedBelow turns the loaded place into the file number below which spool
 * files may go.
 */
#include "channel/ForwardedOffset.h"

#include "channel/SpoolFiles.h"

#include "platform/ChannelFile.h"

namespace {

// UINT64_MAX has 20 digits; every 19-digit number fits.
constexpr std::size_t kMostDigits = 19;

}  // namespace

std::string ForwardedOffsetPath(const std::string& recordsPath)
{
    return recordsPath + ".forwarded";
}

namespace {

bool SaveText(const std::string& path, const std::string& text, std::string& failure);

}  // namespace

bool SaveForwardedPlace(const std::string& path, std::uint64_t number, std::uint64_t offset, std::string& failure)
{
    return SaveText(path, std::to_string(number) + " " + std::to_string(offset) + "\n", failure);
}

ForwardedOffsetStatus LoadForwardedPlace(const std::string& path, std::uint64_t& number, std::uint64_t& offset,
                                         bool& legacy, std::string& failure)
{
    // Cleared first, so that a result other than Read leaves zeros and not the caller's old
    // values.
    number = offset = 0;
    legacy = false;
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
    // The longest valid text is 19 + 1 + 19 + 1 = 40 bytes. At most 47 are read into the zeroed
    // buffer, so a zero follows them, and the checks of text[at] below stay inside it and fail
    // where the text was cut short.
    char text[48] = {};
    const std::ptrdiff_t got = file.ReadAt(0, text, sizeof text - 1);
    file.Close();
    if (got <= 0)
        return ForwardedOffsetStatus::Invalid;
    std::size_t at = 0;
    const auto readNumber = [&](std::uint64_t& value) {
        const std::size_t begin = at;
        value = 0;
        for (; at < static_cast<std::size_t>(got) && text[at] >= '0' && text[at] <= '9'; ++at)
            value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        // A longer run of digits may have wrapped around in `value`, but it is refused here by its
        // length.
        return at > begin && at - begin <= kMostDigits;
    };
    std::uint64_t first = 0;
    if (!readNumber(first))
        return ForwardedOffsetStatus::Invalid;
    // "1234" and a newline is the older form: offset 1234, with `number` left at 0 for the caller
    // to work out.
    if (text[at] == '\n')
    {
        legacy = true;
        offset = first;
        return ForwardedOffsetStatus::Read;
    }
    std::uint64_t second = 0;
    // For "7 4096", the first number stops at the space, `++at` steps over it, and the second must
    // end at the newline.
    if (text[at] != ' ' || (++at, !readNumber(second)) || text[at] != '\n')
        return ForwardedOffsetStatus::Invalid;
    number = first;
    offset = second;
    return ForwardedOffsetStatus::Read;
}

namespace {

bool SaveText(const std::string& path, const std::string& text, std::string& failure)
{
    const std::string temporary = path + ".tmp";
    CChannelFile file;
    if (file.Open(temporary, CChannelFile::Access::Replace) != CChannelFile::OpenResult::Opened)
    {
        failure = LastFileErrorText();
        return false;
    }
    // From here on an empty `failure` means success so far, so text left by the caller would block
    // the replacement.
    failure.clear();
    const std::ptrdiff_t written = file.WriteAt(0, text.data(), text.size());
    if (written < 0)
        failure = LastFileErrorText();
    else if (static_cast<std::size_t>(written) != text.size())
        failure = "written in part";
    else if (!file.FlushToDisk())
        failure = LastFileErrorText();
    // Closed after a failed write too, but the first reason is kept. A failed close also keeps the
    // temporary file from replacing the good one.
    if (!file.Close() && failure.empty())
        failure = LastFileErrorText();
    if (failure.empty() && !ReplaceChannelFile(temporary, path))
        failure = LastFileErrorText();
    return failure.empty();
}

}  // namespace

std::uint64_t SavedForwardedBelow(const std::string& recordsPath)
{
    std::uint64_t number = 0;
    std::uint64_t offset = 0;
    bool legacy = false;
    std::string failure;
    if (LoadForwardedPlace(ForwardedOffsetPath(recordsPath), number, offset, legacy, failure) !=
        ForwardedOffsetStatus::Read)
        return 0;
    // An older file has no number and its offset lies in the active file, so that file's number is
    // the limit. The 0 returned above lets no file go.
    return legacy ? ListSpool(recordsPath).active : number;
}

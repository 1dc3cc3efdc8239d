#include "channel/SpoolFiles.h"

#include <algorithm>

#include "platform/ChannelFile.h"

namespace {

void SplitPath(const std::string& path, std::string& directory, std::string& name)
{
    const std::size_t slash = path.find_last_of("/\\");
    directory = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The number of "<name>.<digits>", or 0.
std::uint64_t RotatedNumber(const std::string& entry, const std::string& name)
{
    if (entry.size() <= name.size() + 1 || entry.compare(0, name.size(), name) != 0 || entry[name.size()] != '.')
        return 0;
    std::uint64_t number = 0;
    for (std::size_t i = name.size() + 1; i < entry.size(); ++i)
    {
        const char c = entry[i];
        if (c < '0' || c > '9' || number > (UINT64_MAX >> kSpoolOffsetBits) / 10)
            return 0;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return number;
}

std::uint64_t LoadSequence(const std::string& path)
{
    CChannelFile file;
    if (file.Open(path, CChannelFile::Access::Read) != CChannelFile::OpenResult::Opened)
        return 0;
    char text[24] = {};
    const std::ptrdiff_t got = file.ReadAt(0, text, sizeof text - 1);
    std::uint64_t number = 0;
    for (std::ptrdiff_t i = 0; i < got && text[i] >= '0' && text[i] <= '9' && i < 19; ++i)
        number = number * 10 + static_cast<std::uint64_t>(text[i] - '0');
    return number;
}

}  // namespace

std::string RotatedSpoolPath(const std::string& recordsPath, std::uint64_t number)
{
    return recordsPath + "." + std::to_string(number);
}

std::string SpoolSequencePath(const std::string& recordsPath)
{
    return recordsPath + ".sequence";
}

SpoolListing ListSpool(const std::string& recordsPath)
{
    std::string directory;
    std::string name;
    SplitPath(recordsPath, directory, name);
    SpoolListing listing;
    std::vector<std::string> names;
    ListChannelDirectory(directory, name + ".", names);
    for (const std::string& entry : names)
        if (const std::uint64_t number = RotatedNumber(entry, name))
            listing.rotated.push_back(number);
    std::sort(listing.rotated.begin(), listing.rotated.end());
    const std::uint64_t saved = LoadSequence(SpoolSequencePath(recordsPath));
    listing.active = std::max<std::uint64_t>({1, saved, listing.rotated.empty() ? 0 : listing.rotated.back() + 1});
    return listing;
}

bool SaveSpoolSequence(const std::string& recordsPath, std::uint64_t active, std::string& failure)
{
    const std::string path = SpoolSequencePath(recordsPath);
    const std::string temporary = path + ".tmp";
    const std::string text = std::to_string(active) + "\n";
    CChannelFile file;
    if (file.Open(temporary, CChannelFile::Access::Replace) != CChannelFile::OpenResult::Opened ||
        file.WriteAt(0, text.data(), text.size()) != static_cast<std::ptrdiff_t>(text.size()) || !file.Close() ||
        !ReplaceChannelFile(temporary, path))
    {
        failure = LastFileErrorText();
        return false;
    }
    return true;
}

CRecordSpool& CSpoolReader::FileReader(const std::string& path)
{
    // A reader per file: it remembers a NUL byte it saw in that file.
    if (!m_pFile || m_pFile->Path() != path)
        m_pFile = std::make_unique<CRecordSpool>(path);
    return *m_pFile;
}

bool CSpoolReader::Replaced(std::uint64_t number)
{
    if (m_objWatched.IsOpen() && m_nWatchedNumber == number)
    {
        if (m_objWatched.IdentityAt(m_strPath) != CChannelFile::Identity::Other)
            return false;
        m_objWatched.Close();
        // Our own rotation renames it too.
        const SpoolListing listing = ListSpool(m_strPath);
        if (std::binary_search(listing.rotated.begin(), listing.rotated.end(), number))
            return false;
        // Not taken for the new file: the next read watches that.
        return true;
    }
    if (m_objWatched.Open(m_strPath, CChannelFile::Access::Read) == CChannelFile::OpenResult::Opened)
        m_nWatchedNumber = number;
    return false;
}

CSpoolReader::Result CSpoolReader::Read(std::uint64_t& from, Clock::time_point now, std::string_view& records,
                                        std::string& skipped)
{
    records = std::string_view();
    skipped.clear();
    const SpoolListing listing = ListSpool(m_strPath);
    // Each turn moves to a newer file, so this ends.
    for (;;)
    {
        const std::uint64_t number = SpoolFileNumber(from);
        const bool rotated = std::binary_search(listing.rotated.begin(), listing.rotated.end(), number);
        if (!rotated && number != listing.active)
        {
            // Gone (removed, or never there): on to the next file there is.
            const auto next = std::upper_bound(listing.rotated.begin(), listing.rotated.end(), number);
            const std::uint64_t to = next != listing.rotated.end() ? *next : listing.active;
            // Only a file begun can be told from one that never was; the writer logs a file
            // it drops. A number past records.log's (its files removed by hand) goes back to it.
            if (number < to && SpoolFileOffset(from) > 0 && skipped.empty())
                skipped = RotatedSpoolPath(m_strPath, number);
            from = SpoolPosition(to, 0);
            continue;
        }
        if (!rotated && Replaced(number) && SpoolFileOffset(from) > 0)
            return Result::Cut;
        const std::string path = rotated ? RotatedSpoolPath(m_strPath, number) : m_strPath;
        const bool reached = FileReader(path).Read(SpoolFileOffset(from), now, records);
        if (!rotated)
        {
            // Rotated since the listing: what was read may be the new records.log, so it is read
            // again under the file's new name.
            const SpoolListing again = ListSpool(m_strPath);
            if (std::binary_search(again.rotated.begin(), again.rotated.end(), number))
                return Read(from, now, records, skipped);
        }
        if (!reached)
            return Result::Cut;
        if (!records.empty() || !rotated)
            return Result::Records;
        // A rotated file is whole: read to its end, the next file follows.
        const auto next = std::upper_bound(listing.rotated.begin(), listing.rotated.end(), number);
        from = SpoolPosition(next != listing.rotated.end() ? *next : listing.active, 0);
    }
}

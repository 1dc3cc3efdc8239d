#include "channel/RecordSpool.h"

#include <cstring>

#include "platform/ChannelFile.h"

bool CRecordSpool::Read(std::uint64_t from, Clock::time_point now, std::string_view& records)
{
    records = std::string_view();
    // One long record must not keep its buffer for good.
    if (m_vecReadBuffer.size() > 4 * ReadChunk())
        std::vector<char>(ReadChunk()).swap(m_vecReadBuffer);
    CChannelFile file;
    if (file.Open(m_strPath, CChannelFile::Access::Read) != CChannelFile::OpenResult::Opened)
        return from == 0;
    // From the byte before `from`, which must still be the newline that ended a record.
    const std::uint64_t start = from > 0 ? from - 1 : 0;
    const std::size_t skip = from > 0 ? 1 : 0;
    if (m_vecReadBuffer.size() < ReadChunk())
        m_vecReadBuffer.resize(ReadChunk());
    std::size_t have = 0;
    std::size_t end = 0;
    bool atEnd = false;
    while (!atEnd)
    {
        if (have == m_vecReadBuffer.size())
            m_vecReadBuffer.resize(m_vecReadBuffer.size() * 2);
        const std::ptrdiff_t got = file.ReadAt(start + have, m_vecReadBuffer.data() + have, m_vecReadBuffer.size() - have);
        if (got <= 0)
            atEnd = true;
        else
            have += static_cast<std::size_t>(got);
        if (have < skip)
            continue;
        end = CompleteRecordsEnd(m_vecReadBuffer.data() + skip, have - skip, from, now);
        // The buffer grows only for a record longer than itself, never over the zeros of a
        // file sized ahead of its records.
        if (end > 0 || have < m_vecReadBuffer.size() || m_vecReadBuffer[have - 1] == '\0')
            break;
    }
    file.Close();

    if (skip == 1 && (have == 0 || m_vecReadBuffer[0] != '\n'))
        return false;
    records = std::string_view(m_vecReadBuffer.data() + skip, end);
    return true;
}

// The length of the complete records at the start of `data` (which is at offset `from`):
// up to the last newline, but not past a NUL byte unless that NUL has stood long enough to
// be a byte of its record.
std::size_t CRecordSpool::CompleteRecordsEnd(const char* data, std::size_t size, std::uint64_t from,
                                             Clock::time_point now)
{
    std::size_t end = 0;
    std::size_t scanFrom = 0;
    for (;;)
    {
        const void* nul = std::memchr(data + scanFrom, '\0', size - scanFrom);
        const std::size_t stop = nul != nullptr ? static_cast<const char*>(nul) - data : size;
        const std::size_t newline = std::string_view(data + scanFrom, stop - scanFrom).rfind('\n');
        if (newline != std::string_view::npos)
            end = scanFrom + newline + 1;
        if (nul == nullptr)
            return end;
        const void* lineEnd = std::memchr(data + stop, '\n', size - stop);
        if (lineEnd == nullptr)
            return end;
        const std::uint64_t at = from + stop;
        if (m_nNulAt != at)
        {
            m_nNulAt = at;
            m_tpNulSince = now;
        }
        if (now - m_tpNulSince < NulSettleTime())
            return end;
        scanFrom = end = static_cast<const char*>(lineEnd) - data + 1;
    }
}

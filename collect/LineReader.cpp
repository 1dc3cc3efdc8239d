#include "collect/LineReader.h"

#include <algorithm>
#include <cstring>

#include "collect/SeparatorScan.h"
#include "platform/ByteSearch.h"

namespace {

// Room for the longest whole line, its CR LF, and the bytes kept behind it: with that much
// unsplit data and still no line feed the line is certainly longer than kMaxLine.
constexpr std::size_t kMaxPending = LineReader::kMaxLine + 2;
constexpr std::size_t kMaxStorage = LineReader::kKeepBehind + kMaxPending;

using FindLineFeed = const void* (*)(const void*, int, std::size_t);

const void* FindLineFeedInLibrary(const void* data, int byte, std::size_t size)
{
    return std::memchr(data, byte, size);
}

const void* FindLineFeedByBlocks(const void* data, int byte, std::size_t size)
{
    return FindByte(static_cast<const char*>(data), size, static_cast<char>(byte));
}

// Chosen once at load: the C library's search where it is fast, the block search elsewhere.
const FindLineFeed g_findLineFeed = LibraryByteSearchIsFast() ? FindLineFeedInLibrary : FindLineFeedByBlocks;

}  // namespace

LineReader::LineReader(CReadOnlyFile& file, std::size_t bufferSize)
    : m_objFile(file), m_nBufferSize(std::clamp<std::size_t>(bufferSize, 1, kMaxLine))
{
}

void LineReader::Reallocate(std::size_t capacity)
{
    // Cleared once, so that reads past a line never meet bytes that were never written.
    std::unique_ptr<char[]> larger(new char[capacity + kReadablePastLine]());
    if (m_nEnd > 0)
        std::memcpy(larger.get(), m_pBuffer.get(), m_nEnd);
    m_pBuffer = std::move(larger);
    m_nCapacity = capacity;
}

bool LineReader::Start(std::uint64_t position)
{
    m_bStarted = true;
    m_bEof = false;
    m_bFailed = false;
    m_nPosition = position;
    const std::uint64_t from = position > kKeepBehind ? position - kKeepBehind : 0;
    const std::size_t before = static_cast<std::size_t>(position - from);
    m_nBegin = m_nEnd = m_nScan = 0;
    m_nReadOffset = from;

    // One read at least, so that a file that cannot be read fails here already.
    while (Fill() && m_nEnd < before)
    {
    }
    if (m_bFailed)
        return false;
    if (m_nEnd < before)
    {
        // The file ends before the position: nothing to read, nothing lies just before it.
        m_nEnd = 0;
        return true;
    }
    m_nBegin = m_nScan = before;
    return true;
}

bool LineReader::Fill()
{
    const std::size_t keep = std::min(kKeepBehind, m_nBegin);
    const std::size_t shift = m_nBegin - keep;
    if (shift > 0)
    {
        std::memmove(m_pBuffer.get(), m_pBuffer.get() + shift, m_nEnd - shift);
        m_nBegin -= shift;
        m_nEnd -= shift;
        m_nScan -= shift;
    }
    const std::size_t steady = kKeepBehind + m_nBufferSize;
    if (m_nCapacity == 0)
        Reallocate(kKeepBehind + std::min(m_nBufferSize, kFirstRead));
    else if (m_nEnd == m_nCapacity)
        Reallocate(std::min(kMaxStorage, m_nCapacity * 2));
    else if (m_bLastReadFull && m_nCapacity < steady)
        Reallocate(std::min(steady, m_nCapacity * 2));

    const std::size_t room = m_nCapacity - m_nEnd;
    const std::ptrdiff_t got = m_objFile.ReadAt(m_nReadOffset, m_pBuffer.get() + m_nEnd, room);
    m_bLastReadFull = got > 0 && static_cast<std::size_t>(got) == room;
    if (got < 0)
    {
        m_bFailed = true;
        return false;
    }
    if (got == 0)
    {
        m_bEof = true;
        return false;
    }
    m_nEnd += static_cast<std::size_t>(got);
    m_nReadOffset += static_cast<std::uint64_t>(got);
    return true;
}

void LineReader::Consume(std::string_view& line, std::size_t length, std::size_t consumed)
{
    line = std::string_view(m_pBuffer.get() + m_nBegin, length);
    m_nBegin += consumed;
    m_nPosition += consumed;
}

bool LineReader::NextLine(std::string_view& line)
{
    if (!m_bStarted && !Start(0))
        return false;
    if (m_bFailed)
        return false;
    for (;;)
    {
        const char* data = m_pBuffer.get();
        if (m_nScan < m_nEnd)
        {
            const void* found = g_findLineFeed(data + m_nScan, '\n', m_nEnd - m_nScan);
            if (found != nullptr)
            {
                const std::size_t feed = static_cast<std::size_t>(static_cast<const char*>(found) - data);
                std::size_t length = feed - m_nBegin;
                if (length > 0 && data[feed - 1] == '\r')
                    --length;
                if (length > kMaxLine)
                {
                    // The line feed stays ahead and is found again for the last piece.
                    Consume(line, kMaxLine, kMaxLine);
                    m_nScan = m_nBegin;
                    return true;
                }
                Consume(line, length, feed + 1 - m_nBegin);
                m_nScan = m_nBegin;
                return true;
            }
            m_nScan = m_nEnd;
        }

        const std::size_t pending = m_nEnd - m_nBegin;
        if (pending >= kMaxPending)
        {
            Consume(line, kMaxLine, kMaxLine);
            return true;
        }
        if (m_bEof)
        {
            if (pending == 0 || m_bHoldPartialLine)
                return false;
            const std::size_t length = std::min(pending, kMaxLine);
            Consume(line, length, length);
            return true;
        }
        if (!Fill() && m_bFailed)
            return false;
    }
}

std::string_view LineReader::BytesBefore(std::size_t count) const
{
    const std::size_t n = std::min({count, kKeepBehind, m_nBegin});
    return std::string_view(m_pBuffer.get() + m_nBegin - n, n);
}

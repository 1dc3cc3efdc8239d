#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ReadOnlyFile.h"

// Reads a file line by line through one large reused buffer, tracking byte offsets itself.
// A line ends at a line feed; a carriage return right before it is dropped too. The last
// bytes of the file, without a line feed, come back as a line of their own.
class LineReader
{
public:
    static constexpr std::size_t DEFAULT_BUFFER = 1 << 20;
    // A line longer than this is handed on in pieces of this size.
    static constexpr std::size_t MAX_LINE = 64u << 20;
    // Bytes before the start position kept available to BytesBefore().
    static constexpr std::size_t KEEP_BEHIND = 64;

    explicit LineReader(CReadOnlyFile& file, std::size_t bufferSize = DEFAULT_BUFFER);

    // Positions the reader at a byte offset; false when the file cannot be read there.
    bool Start(std::uint64_t position);
    // The next line, a view valid until the next call; false at the end of the data or on a
    // read error (see Failed()).
    bool NextLine(std::string_view& line);
    // Offset just past the last line returned (the start position before any).
    std::uint64_t Position() const { return m_nPosition; }
    // Up to `count` bytes ending at Position() (fewer near the start of the file).
    std::string_view BytesBefore(std::size_t count) const;
    bool Failed() const { return m_bFailed; }

private:
    bool Fill();

    CReadOnlyFile& m_file;
    std::string m_buffer;
    std::size_t m_nBegin = 0;   // first unconsumed byte in m_buffer
    std::size_t m_nEnd = 0;     // end of valid data in m_buffer
    std::uint64_t m_nPosition = 0;
    bool m_bEof = false;
    bool m_bFailed = false;
    std::size_t m_nBufferSize;
};

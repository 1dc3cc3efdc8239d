#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ReadOnlyFile.h"

// Reads a file line by line through one large reused buffer, tracking byte offsets itself.
// A line ends at a line feed; a carriage return right before it is dropped too. The last
// bytes of the file, without a line feed, come back as a line of their own. One read per
// buffer fill and no allocation per line; reads go through ReadAt, so the file's own offset is
// left alone. The buffer starts small and doubles while reads fill it, up to the buffer size
// given, so that a file with little to read costs little memory.
class LineReader
{
public:
    static constexpr std::size_t kDefaultBuffer = 256 << 10;
    // The first read is at most this large.
    static constexpr std::size_t kFirstRead = 16 << 10;
    // A line longer than this is handed on in pieces of this size.
    static constexpr std::size_t kMaxLine = 64u << 20;
    // Bytes before the start position kept available to BytesBefore().
    static constexpr std::size_t kKeepBehind = 64;
    // Bytes past the end of any line handed on that lie inside the buffer and may be read
    // (zero or bytes of the file), so that a consumer can look at whole blocks.
    static constexpr std::size_t kReadablePastLine = 64;

    explicit LineReader(CReadOnlyFile& file, std::size_t bufferSize = kDefaultBuffer);

    // Positions the reader at a byte offset and reads the first buffer (from up to kKeepBehind
    // bytes earlier, for BytesBefore()). A position beyond the end of the file is no failure:
    // NextLine() then gives nothing and Position() stays there. False on a read error (Failed()
    // is then set). NextLine() without Start() reads from offset 0.
    bool Start(std::uint64_t position);
    // The next line, a view valid until the next call; false at the end of the data or on a
    // read error (see Failed()). Bytes after the last line feed come back as a last line once
    // the end of the file is reached; the end is not looked at again until the next Start().
    bool NextLine(std::string_view& line);
    // Offset just past the last line returned, terminator included (the start position before
    // any).
    std::uint64_t Position() const { return m_nPosition; }
    // Up to `count` bytes ending at Position(): at most kKeepBehind, fewer near the start of
    // the file, none when the start position lay beyond the end.
    std::string_view BytesBefore(std::size_t count) const;
    // True after a read error.
    bool Failed() const { return m_bFailed; }
    // Leaves the bytes after the last line feed unread at the end of the file, for a file
    // whose writer may be in the middle of a line; Position() then stays before them.
    void HoldPartialLine(bool hold) { m_bHoldPartialLine = hold; }

private:
    // Makes room (keeping kKeepBehind consumed bytes, growing for a long line or while reads
    // fill the buffer) and reads once; false at the end of the file or on a read error.
    bool Fill();
    // Moves the buffer's bytes into a new one of `capacity` bytes.
    void Reallocate(std::size_t capacity);
    // Hands on `length` bytes from m_nBegin and consumes `consumed` (terminator included).
    void Consume(std::string_view& line, std::size_t length, std::size_t consumed);

    CReadOnlyFile& m_objFile;
    std::unique_ptr<char[]> m_pBuffer;  // m_nCapacity bytes and kReadablePastLine more
    std::size_t m_nCapacity = 0;
    bool m_bLastReadFull = false;
    std::size_t m_nBegin = 0;   // first unconsumed byte in the buffer
    std::size_t m_nEnd = 0;     // end of valid data in the buffer
    std::size_t m_nScan = 0;    // where the search for the next line feed goes on
    std::uint64_t m_nReadOffset = 0;  // file offset of the byte after m_nEnd
    bool m_bStarted = false;
    std::uint64_t m_nPosition = 0;
    bool m_bEof = false;
    bool m_bFailed = false;
    bool m_bHoldPartialLine = false;
    std::size_t m_nBufferSize;
};

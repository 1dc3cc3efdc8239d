#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// records.log as the forwarder's spool: the complete records after an offset. A record is
// complete at its newline. The file may be sized ahead of its records and filled in later
// (the bytes not yet written read as NUL), so a NUL ends what is complete, unless it stays
// before a newline for NulSettleTime(): a record being written is complete within
// microseconds, so such a NUL is a byte of its record.
class CRecordSpool
{
public:
    using Clock = std::chrono::steady_clock;

    explicit CRecordSpool(std::string path) : m_strPath(std::move(path)) {}

    // Reads the complete records from `from` on: about ReadChunk() bytes of them, or one
    // longer record whole. `records` is empty when none is complete yet, and stays valid
    // until the next Read. False when the file no longer reaches `from` (it was truncated,
    // or replaced: the byte before `from` is not the newline that ended a record). A
    // missing file holds nothing yet, which reaches only offset 0.
    bool Read(std::uint64_t from, Clock::time_point now, std::string_view& records);

    const std::string& Path() const { return m_strPath; }

    static constexpr std::size_t ReadChunk() { return 256u << 10; }
    static constexpr Clock::duration NulSettleTime() { return std::chrono::milliseconds(2000); }

private:
    std::size_t CompleteRecordsEnd(const char* data, std::size_t size, std::uint64_t from, Clock::time_point now);

    const std::string m_strPath;
    std::vector<char> m_vecReadBuffer;
    std::uint64_t m_nNulAt = UINT64_MAX;  // a NUL byte seen before a complete line, and since when
    Clock::time_point m_tpNulSince;
};

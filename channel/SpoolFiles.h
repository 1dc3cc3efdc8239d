#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channel/RecordSpool.h"
#include "platform/ChannelFile.h"

// records.log and the files it is rotated into. Each file of the spool has a number: a rotated
// file is "records.log.<n>" and keeps its name until it is removed; records.log itself is the
// file that will become "records.log.<n>" at its rotation, one more than the newest rotated file
// (or than "records.log.sequence", which keeps the number when every rotated file is gone).
// Higher numbers are newer. A place in the spool is one 64-bit position: the file's number in
// the high bits, the offset in that file in the low kSpoolOffsetBits.
constexpr unsigned kSpoolOffsetBits = 40;
constexpr std::uint64_t kSpoolOffsetMask = (std::uint64_t(1) << kSpoolOffsetBits) - 1;

inline std::uint64_t SpoolPosition(std::uint64_t number, std::uint64_t offset)
{
    return (number << kSpoolOffsetBits) | (offset & kSpoolOffsetMask);
}
inline std::uint64_t SpoolFileNumber(std::uint64_t position) { return position >> kSpoolOffsetBits; }
inline std::uint64_t SpoolFileOffset(std::uint64_t position) { return position & kSpoolOffsetMask; }

std::string RotatedSpoolPath(const std::string& recordsPath, std::uint64_t number);
std::string SpoolSequencePath(const std::string& recordsPath);

struct SpoolListing
{
    std::vector<std::uint64_t> rotated;  // numbers of the rotated files, oldest first
    std::uint64_t active = 1;            // the number records.log has
};
// The spool's files as they are now.
SpoolListing ListSpool(const std::string& recordsPath);
// Keeps `active` as the number of records.log in "records.log.sequence".
bool SaveSpoolSequence(const std::string& recordsPath, std::uint64_t active, std::string& failure);

// What the writer and the forwarder of one spool share, and the spool's counters (read by the
// metrics).
struct CSpoolState
{
    // Files numbered below this are forwarded whole; with no forwarding every file counts as
    // forwarded, so the oldest goes first.
    std::atomic<std::uint64_t> forwardedBelow{UINT64_MAX};
    // Files removed unforwarded because the spool was full ("drop_oldest"), and their records
    // and bytes.
    std::atomic<std::uint64_t> droppedFiles{0};
    std::atomic<std::uint64_t> droppedRecords{0};
    std::atomic<std::uint64_t> droppedBytes{0};
    // Files removed when forwarded (or, with no forwarding, oldest first) to keep the bound.
    std::atomic<std::uint64_t> removedFiles{0};
    // Rotations of records.log.
    std::atomic<std::uint64_t> rotations{0};
};

// Reads the spool's complete records in order across its files, from a position on.
class CSpoolReader
{
public:
    using Clock = CRecordSpool::Clock;
    enum class Result
    {
        Records,  // `records` (maybe empty) start at `from`, which may have moved to a newer file
        Cut,      // the file at `from` no longer reaches it (truncated or replaced)
    };

    explicit CSpoolReader(std::string recordsPath) : m_strPath(std::move(recordsPath)) {}

    // Reads the complete records from `from`. A rotated file read to its end moves `from` to
    // the start of the next file; a file that is gone moves it to the next one there is, and
    // `skipped` then tells which (empty otherwise).
    Result Read(std::uint64_t& from, Clock::time_point now, std::string_view& records, std::string& skipped);

    // The position of the first record of the file `position` is in.
    static std::uint64_t FileStart(std::uint64_t position) { return SpoolPosition(SpoolFileNumber(position), 0); }

    const std::string& Path() const { return m_strPath; }

private:
    CRecordSpool& FileReader(const std::string& path);

    // Whether records.log is still the file read before at `number`: someone may have renamed
    // or deleted it, and a new one may already reach the offset.
    bool Replaced(std::uint64_t number);

    const std::string m_strPath;
    std::unique_ptr<CRecordSpool> m_pFile;
    CChannelFile m_objWatched;  // records.log as it was when read at m_nWatchedNumber
    std::uint64_t m_nWatchedNumber = 0;
};

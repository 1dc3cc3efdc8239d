#pragma once
#include <cstdint>
#include <string>

// "<records path>.forwarded": the offset of records.log up to which the collector has
// taken the records, as decimal text ended by a newline.
std::string ForwardedOffsetPath(const std::string& recordsPath);

enum class ForwardedOffsetStatus
{
    Absent,      // no file: nothing was forwarded yet
    Read,
    Unreadable,  // the file cannot be opened; the reason is in `failure`
    Invalid,     // the file does not hold one whole offset (empty, cut short, not digits)
};

// Reads the offset file at `path`. `offset` is 0 unless the status is Read. An offset is
// 1 to 19 decimal digits followed by a newline; anything else, including digits whose
// newline was never written, is Invalid. Does not block on a FIFO. Never throws.
ForwardedOffsetStatus LoadForwardedOffset(const std::string& path, std::uint64_t& offset, std::string& failure);

// Writes `offset` to "<path>.tmp", forces it to disk and renames it over `path`, so that
// the file holds either the old or the new offset, never part of one. False, with the
// reason in `failure`, when any step fails; `path` is then left as it was.
bool SaveForwardedOffset(const std::string& path, std::uint64_t offset, std::string& failure);

// The same file as a place in the spool (SpoolFiles.h): "<file number> <offset>" and a
// newline. A file of an older version holds only an offset, in records.log: `legacy` is then
// true and `offset` that offset; otherwise `number` and `offset` are the saved place.
ForwardedOffsetStatus LoadForwardedPlace(const std::string& path, std::uint64_t& number, std::uint64_t& offset,
                                         bool& legacy, std::string& failure);
// Saves "<number> <offset>" as SaveForwardedOffset does.
bool SaveForwardedPlace(const std::string& path, std::uint64_t number, std::uint64_t offset, std::string& failure);

// The number of the oldest spool file not yet forwarded whole, from the saved place at
// "<recordsPath>.forwarded" (an older offset file counts as records.log itself; no file, or
// one that cannot be read, as nothing forwarded yet). Files numbered below it may go.
std::uint64_t SavedForwardedBelow(const std::string& recordsPath);

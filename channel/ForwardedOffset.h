#pragma once
#include <cstdint>
#include <string>

// "<records path>.forwarded": how far the collector has taken the spool (SpoolFiles.h).
std::string ForwardedOffsetPath(const std::string& recordsPath);

enum class ForwardedOffsetStatus
{
    Absent,      // no file: nothing was forwarded yet
    Read,
    Unreadable,  // the file cannot be opened; the reason is in `failure`
    Invalid,     // the file does not hold one whole place (empty, cut short, not digits)
};

// Reads the place: "<file number> <offset>" and a newline, each 1 to 19 decimal digits. A file
// of an older version holds only an offset, in records.log: `legacy` is then true and `offset`
// that offset; otherwise `number` and `offset` are the saved place. Anything else, digits whose
// newline was never written too, is Invalid. Does not block on a FIFO. Never throws.
ForwardedOffsetStatus LoadForwardedPlace(const std::string& path, std::uint64_t& number, std::uint64_t& offset,
                                         bool& legacy, std::string& failure);
// Writes "<number> <offset>" to "<path>.tmp", forces it to disk and renames it over `path`, so
// that the file holds either the old or the new place, never part of one. False, with the
// reason in `failure`, when any step fails; `path` is then left as it was.
bool SaveForwardedPlace(const std::string& path, std::uint64_t number, std::uint64_t offset, std::string& failure);

// The number of the oldest spool file not yet forwarded whole, from the saved place at
// "<recordsPath>.forwarded" (an older offset file counts as records.log itself; no file, or
// one that cannot be read, as nothing forwarded yet). Files numbered below it may go.
std::uint64_t SavedForwardedBelow(const std::string& recordsPath);

#pragma once
#include <cstdint>
#include <string>

// How records.log is kept, as "spool" in tavrix.json:
// {"spool": {"file_size": "64MiB", "total_size": "1GiB", "when_full": "block"}}.
// records.log is rotated into records.log.<n> once the next record would take it past
// file_size, and records.log with its rotated files never hold more than total_size.
struct SpoolSettings
{
    enum class WhenFull
    {
        Block,       // records are refused until forwarding frees a file
        DropOldest,  // the oldest file goes even if not forwarded; counted
    };
    std::uint64_t fileSize = std::uint64_t(64) << 20;
    std::uint64_t totalSize = std::uint64_t(1) << 30;
    WhenFull whenFull = WhenFull::Block;
};

enum class SpoolConfigStatus
{
    Absent,   // no tavrix.json, or one without "spool": the defaults
    Read,
    Invalid,  // the reason is in `error`; the settings are the defaults
};

// "64MiB", "512KiB", "1GiB", "100B" or a bare number of bytes (text or JSON number). False for
// anything else, zero included.
bool ParseByteSize(const std::string& text, std::uint64_t& bytes);

// Reads the "spool" member of tavrix.json's text. Members left out keep their defaults;
// total_size must be at least twice file_size, so that one file can always be rotated while
// another is kept. Never throws.
SpoolConfigStatus ParseSpoolConfig(const std::string& text, SpoolSettings& settings, std::string& error);
// The same for the file at `path`.
SpoolConfigStatus ReadSpoolConfig(const std::string& path, SpoolSettings& settings, std::string& error);

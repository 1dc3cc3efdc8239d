#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ReadOnlyFile.h"

// A file is known again by its content: the hash of its first bytes and of the bytes just
// before a position. Lines that end alike or have a fixed width give every file the same bytes
// before every line end, so the bytes before the position alone cannot tell two files apart;
// the head, hashed with its length, can.

// Bytes that each hash covers at most.
constexpr std::size_t kFingerprintBytes = 1024;

// The hash of `length` bytes of a file; equal only for (very nearly certainly) equal bytes.
struct ContentHash
{
    std::uint32_t length = 0;
    std::uint64_t value = 0;

    bool operator==(const ContentHash& other) const { return length == other.length && value == other.value; }
    bool operator!=(const ContentHash& other) const { return !(*this == other); }
};

// FNV-1a over the bytes, with their count.
ContentHash HashBytes(std::string_view bytes);

// "length:hex", as the store keeps it; Parse gives false for any other text.
std::string ContentHashText(const ContentHash& hash);
bool ParseContentHash(const std::string& text, ContentHash& hash);

// The first min(kFingerprintBytes, limit) bytes of the file; false when they cannot be read.
bool HeadHash(CReadOnlyFile& file, std::uint64_t limit, ContentHash& hash);
// The hash of `length` bytes from the start (the length of a saved head); false when the file
// is shorter or cannot be read.
bool HeadHashOfLength(CReadOnlyFile& file, std::uint32_t length, ContentHash& hash);
// The up to kFingerprintBytes bytes before `position`; false when they cannot be read.
bool WindowHash(CReadOnlyFile& file, std::uint64_t position, ContentHash& hash);

// How a position in a file is known again.
struct FileFingerprint
{
    std::string identity;  // what the system calls the file ("device:inode"); kept, not compared
    ContentHash head;      // the first bytes, up to the position
    ContentHash window;    // the bytes just before the position
};

// The fingerprint of `file` at `position`; false when the bytes cannot be read.
bool FingerprintAt(CReadOnlyFile& file, std::uint64_t position, FileFingerprint& fingerprint);
// True when `file` (of `size` bytes) holds, up to `position`, the text the fingerprint was taken of.
bool MatchesAt(CReadOnlyFile& file, std::uint64_t size, const FileFingerprint& fingerprint, std::uint64_t position);

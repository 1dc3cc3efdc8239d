/*
 * Hashes short stretches of a file so that a position saved earlier can be checked against the
 * file's content later. FingerprintAt records the system's identity, the head and the window
 * before the position; MatchesAt hashes the same stretches again and compares them, leaving the
 * identity out. Both read through HashRange.
 */
#include "collect/FileFingerprint.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

bool HashRange(CReadOnlyFile& file, std::uint64_t offset, std::size_t length, ContentHash& hash)
{
    char bytes[kFingerprintBytes];
    if (length > sizeof bytes)
        return false;
    // An empty range needs no read, so position 0 still gives a hash, of length 0. A short read
    // fails and leaves hash as it was.
    const std::ptrdiff_t got = length == 0 ? 0 : file.ReadAt(offset, bytes, length);
    if (got != static_cast<std::ptrdiff_t>(length))
        return false;
    hash = HashBytes(std::string_view(bytes, length));
    return true;
}

}  // namespace

ContentHash HashBytes(std::string_view bytes)
{
    std::uint64_t value = 14695981039346656037ull;
    for (unsigned char c : bytes)
    {
        value ^= c;
        value *= 1099511628211ull;
    }
    // The count goes in too: an empty head and a head of NUL bytes differ.
    value ^= bytes.size();
    value *= 1099511628211ull;
    return ContentHash{static_cast<std::uint32_t>(bytes.size()), value};
}

std::string ContentHashText(const ContentHash& hash)
{
    char text[40];
    std::snprintf(text, sizeof text, "%" PRIu32 ":%016" PRIx64, hash.length, hash.value);
    return text;
}

bool ParseContentHash(const std::string& text, ContentHash& hash)
{
    const std::size_t colon = text.find(':');
    // One to five digits, the colon and 16 hex digits: length 1024 makes 4 + 17 = 21 characters.
    // Five digits cannot overflow the conversion below.
    if (colon == std::string::npos || colon == 0 || colon > 5 || text.size() != colon + 17)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        const bool hex = digit || (c >= 'a' && c <= 'f');
        if (i < colon ? !digit : i > colon && !hex)
            return false;
    }
    const unsigned long length = std::strtoul(text.c_str(), nullptr, 10);
    if (length > kFingerprintBytes)
        return false;
    hash.length = static_cast<std::uint32_t>(length);
    hash.value = std::strtoull(text.c_str() + colon + 1, nullptr, 16);
    return true;
}

bool HeadHash(CReadOnlyFile& file, std::uint64_t limit, ContentHash& hash)
{
    return HashRange(file, 0, static_cast<std::size_t>(std::min<std::uint64_t>(limit, kFingerprintBytes)), hash);
}

bool HeadHashOfLength(CReadOnlyFile& file, std::uint32_t length, ContentHash& hash)
{
    return HashRange(file, 0, length, hash);
}

bool WindowHash(CReadOnlyFile& file, std::uint64_t position, ContentHash& hash)
{
    // Position 1500 gives 1024 bytes from offset 476; position 300 gives 300 from offset 0, so the
    // subtraction never wraps.
    const std::uint64_t length = std::min<std::uint64_t>(position, kFingerprintBytes);
    return HashRange(file, position - length, static_cast<std::size_t>(length), hash);
}

bool FingerprintAt(CReadOnlyFile& file, std::uint64_t position, FileFingerprint& fingerprint)
{
    CReadOnlyFile::Status status;
    // On failure the head may already be overwritten.
    if (!file.GetStatus(status) || !HeadHash(file, position, fingerprint.head) ||
        !WindowHash(file, position, fingerprint.window))
        return false;
    fingerprint.identity = status.identity;
    return true;
}

bool MatchesAt(CReadOnlyFile& file, std::uint64_t size, const FileFingerprint& fingerprint, std::uint64_t position)
{
    if (size < position || size < fingerprint.head.length)
        return false;
    ContentHash head;
    ContentHash window;
    // The saved length decides how much is hashed: a head taken at position 300 still matches once
    // the file has grown to 5000 bytes.
    return HeadHashOfLength(file, fingerprint.head.length, head) && head == fingerprint.head &&
           WindowHash(file, position, window) && window == fingerprint.window;
}

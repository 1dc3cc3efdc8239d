#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "collect/BitScan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The search for a one-byte separator 64 bytes at a time, shared by the field split and the run
// form.

// A bit for each of the 64 bytes from `block` on that equals `separator`, byte 0 in bit 0.
inline std::uint64_t SeparatorBits(const char* block, char separator)
{
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(separator);
    std::uint64_t bits = 0;
#pragma GCC unroll 4
    for (unsigned part = 0; part < 4; ++part)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
        const auto matched = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)));
        bits |= static_cast<std::uint64_t>(matched) << (16 * part);
    }
    return bits;
#else
    std::uint64_t bits = 0;
    for (unsigned at = 0; at < 64; ++at)
        bits |= static_cast<std::uint64_t>(block[at] == separator) << at;
    return bits;
#endif
}

// The first byte equal to `wanted` in the `size` bytes from `data` on, or null, as memchr gives
// it: 64 bytes at a time, then 16, then byte by byte, never reading past the end. Some C
// libraries' memchr goes a byte at a time.
inline const char* FindByte(const char* data, std::size_t size, char wanted)
{
#if defined(__SSE2__)
    const __m128i pattern = _mm_set1_epi8(wanted);
    const auto matches = [&](std::size_t at) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)), pattern);
    };
    std::size_t at = 0;
    for (; at + 64 <= size; at += 64)
    {
        const __m128i any = _mm_or_si128(_mm_or_si128(matches(at), matches(at + 16)),
                                         _mm_or_si128(matches(at + 32), matches(at + 48)));
        if (_mm_movemask_epi8(any) != 0)
            break;
    }
    for (; at + 16 <= size; at += 16)
    {
        const auto bits = static_cast<unsigned>(_mm_movemask_epi8(matches(at)));
        if (bits != 0)
            return data + at + __builtin_ctz(bits);
    }
    for (; at < size; ++at)
    {
        if (data[at] == wanted)
            return data + at;
    }
    return nullptr;
#else
    return static_cast<const char*>(std::memchr(data, wanted, size));
#endif
}

// The separator bits of the (up to) 64 bytes of the line from `at` on, none past its end; a
// block that reaches past the line and its `readable` bytes is copied aside first.
inline std::uint64_t BlockSeparatorBits(std::string_view line, std::size_t at, std::size_t readable, char separator)
{
    const std::size_t left = line.size() - at;
    if (left >= 64)
        return SeparatorBits(line.data() + at, separator);
    std::uint64_t bits;
    if (readable >= 64 - left)
    {
        bits = SeparatorBits(line.data() + at, separator);
    }
    else
    {
        char spare[64] = {};
        std::memcpy(spare, line.data() + at, left);
        bits = SeparatorBits(spare, separator);
    }
    return bits & ((std::uint64_t(1) << left) - 1);
}

// Calls found(offset) for every byte of the line that equals `separator`, in order, looking at
// 64 bytes at a time; the only branches taken per separator are those of the bit loop.
// `readable` bytes past the line may be read.
template <typename Found>
void ForEachSeparator(std::string_view line, char separator, std::size_t readable, Found found)
{
    for (std::size_t at = 0; at < line.size(); at += 64)
    {
        const std::uint64_t block = BlockSeparatorBits(line, at, readable, separator);
        if constexpr (kNarrowWords)
        {
            for (auto bits = static_cast<std::uint32_t>(block); bits != 0; bits &= bits - 1)
                found(at + static_cast<std::size_t>(__builtin_ctz(bits)));
            for (auto bits = static_cast<std::uint32_t>(block >> 32); bits != 0; bits &= bits - 1)
                found(at + 32 + static_cast<std::size_t>(__builtin_ctz(bits)));
        }
        else
        {
            for (std::uint64_t bits = block; bits != 0; bits &= bits - 1)
                found(at + static_cast<std::size_t>(__builtin_ctzll(bits)));
        }
    }
}

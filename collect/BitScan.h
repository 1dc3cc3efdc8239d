#pragma once
#include <cstddef>
#include <cstdint>

// Counting and finding the bits of the 64-bit masks the block scans make. A 32-bit processor has
// these operations for 32-bit words only, and the compiler turns the 64-bit ones into library
// calls there; on such processors each mask is taken apart into its two halves instead.

// True where the processor's words are narrower than the masks (i686).
constexpr bool kNarrowWords = sizeof(std::size_t) < sizeof(std::uint64_t);

// The number of bits set, without a library call on processors lacking the instruction.
inline std::size_t CountBits(std::uint32_t bits)
{
    bits -= (bits >> 1) & 0x55555555u;
    bits = (bits & 0x33333333u) + ((bits >> 2) & 0x33333333u);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0Fu;
    return static_cast<std::size_t>((bits * 0x01010101u) >> 24);
}

inline std::size_t CountBits(std::uint64_t bits)
{
    if constexpr (kNarrowWords)
        return CountBits(static_cast<std::uint32_t>(bits)) + CountBits(static_cast<std::uint32_t>(bits >> 32));
    bits -= (bits >> 1) & 0x5555555555555555ull;
    bits = (bits & 0x3333333333333333ull) + ((bits >> 2) & 0x3333333333333333ull);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<std::size_t>((bits * 0x0101010101010101ull) >> 56);
}

// The position of the lowest bit set; `bits` must not be zero.
inline std::size_t LowestBit(std::uint64_t bits)
{
    if constexpr (kNarrowWords)
    {
        const auto low = static_cast<std::uint32_t>(bits);
        const auto high = static_cast<std::uint32_t>(bits >> 32);
        return low != 0 ? static_cast<std::size_t>(__builtin_ctz(low))
                        : 32 + static_cast<std::size_t>(__builtin_ctz(high));
    }
    return static_cast<std::size_t>(__builtin_ctzll(bits));
}

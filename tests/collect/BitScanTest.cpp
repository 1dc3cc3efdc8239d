// The bit scans of the 64-byte blocks, around the places where a 32-bit processor splits a mask
// into halves (bits 31 and 32) and at its ends, and the block search for one byte.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/BitScan.h"
#include "collect/SeparatorScan.h"

namespace {

TEST(BitScan, LowestBitAndCountAcrossTheHalves)
{
    struct Row
    {
        const char* name;
        std::uint64_t bits;
        std::size_t lowest;
        std::size_t count;
    };
    const Row rows[] = {
        {"bit 0", 1, 0, 1},
        {"bit 31", std::uint64_t(1) << 31, 31, 1},
        {"bit 32", std::uint64_t(1) << 32, 32, 1},
        {"bit 63", std::uint64_t(1) << 63, 63, 1},
        {"bits 31 and 32", std::uint64_t(3) << 31, 31, 2},
        {"high half only", 0xF0F0F0F000000000ull, 36, 16},
        {"all", ~std::uint64_t(0), 0, 64},
        {"low half all", 0x00000000FFFFFFFFull, 0, 32},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(LowestBit(row.bits), row.lowest) << row.name;
        EXPECT_EQ(CountBits(row.bits), row.count) << row.name;
    }
    EXPECT_EQ(CountBits(std::uint64_t(0)), 0u);
}

TEST(BitScan, EverySeparatorFoundInOrder)
{
    struct Row
    {
        const char* name;
        std::vector<std::size_t> at;
        std::size_t length;
        std::size_t readable;
    };
    std::vector<std::size_t> everyByte(100);
    for (std::size_t i = 0; i < everyByte.size(); ++i)
        everyByte[i] = i;
    const Row rows[] = {
        {"both sides of each half", {0, 31, 32, 63, 64, 95, 96, 127}, 128, 0},
        {"a half without any", {33, 40, 100}, 130, 64},
        {"last byte of a short tail", {5, 69}, 70, 0},
        {"none", {}, 90, 0},
        {"every byte", everyByte, everyByte.size(), 0},
    };
    for (const Row& row : rows)
    {
        std::string line(row.length + row.readable, 'a');
        for (std::size_t at : row.at)
            line[at] = ',';
        // Separators in the readable bytes past the line are not the line's.
        for (std::size_t i = row.length; i < line.size(); ++i)
            line[i] = ',';
        std::vector<std::size_t> found;
        ForEachSeparator(std::string_view(line.data(), row.length), ',', row.readable,
                         [&](std::size_t at) { found.push_back(at); });
        EXPECT_EQ(found, row.at) << row.name;
    }
}

}  // namespace

namespace {

// The block search for one byte against memchr, at every place of the byte around the 16- and
// 64-byte steps, with the byte also just past the end (where it must not be found).
TEST(BitScan, FindByteMatchesMemchr)
{
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(15), std::size_t(16), std::size_t(17),
                             std::size_t(63), std::size_t(64), std::size_t(65), std::size_t(130)})
    {
        for (std::size_t at = 0; at <= size; ++at)
        {
            std::string text(size + 1, 'a');
            text[size] = '\n';
            if (at < size)
                text[at] = '\n';
            const char* expected = static_cast<const char*>(std::memchr(text.data(), '\n', size));
            EXPECT_EQ(FindByte(text.data(), size, '\n'), expected) << "size " << size << ", byte at " << at;
        }
    }
}

}  // namespace

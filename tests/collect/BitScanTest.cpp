// The bit scans of the 64-byte blocks, around the places where a 32-bit processor splits a mask
// into halves (bits 31 and 32) and at its ends.
#include <cstdint>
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

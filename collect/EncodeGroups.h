#pragma once
// How the block encoders write a group of four bytes, for each combination of "encode" (bits
// 0-3) and "leave out" (bits 4-7): a shuffle of the group's characters (bytes 0-3: the byte
// itself, '%' or '|' where it is encoded or a separator, 4-7: the high hex digits, 8-11: the low
// ones) in bytes 0-11 of its row, and in byte 15 the bytes it yields. A group yields at most
// twelve bytes, and what a shuffle writes past them is overwritten by the next group or lies past
// the end, so byte 15 may hold the count: one address gives both.

constexpr unsigned kEncodeGroupLength = 15;

struct EncodeGroupTable
{
    unsigned char control[256][16];
};

constexpr EncodeGroupTable MakeEncodeGroupTable()
{
    EncodeGroupTable table{};
    for (unsigned index = 0; index < 256; ++index)
    {
        unsigned count = 0;
        for (unsigned byte = 0; byte < 4; ++byte)
        {
            if ((index >> (4 + byte)) & 1)
                continue;
            table.control[index][count++] = static_cast<unsigned char>(byte);
            if ((index >> byte) & 1)
            {
                table.control[index][count++] = static_cast<unsigned char>(4 + byte);
                table.control[index][count++] = static_cast<unsigned char>(8 + byte);
            }
        }
        for (unsigned rest = count; rest < 16; ++rest)
            table.control[index][rest] = 0x80;  // a shuffle gives zero there
        table.control[index][kEncodeGroupLength] = static_cast<unsigned char>(count);
    }
    return table;
}

alignas(64) inline constexpr EncodeGroupTable kEncodeGroups = MakeEncodeGroupTable();

#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "collect/FieldView.h"

// Percent-encoding of record fields: every byte except ASCII letters and digits becomes "%XX"
// (upper-case hex); double quotes are left out instead when asked. Written straight into the
// caller's buffer, which needs room for three bytes per input byte and kUrlEncodeSlack more:
// the encoders store whole blocks and may write that far past the end they return.
constexpr std::size_t kUrlEncodeSlack = 16;

// Percent-encoding of every byte except ASCII letters and digits, upper-case hex.
std::string UrlEncode(const std::string& text);
// Appends the encoding of `text` to `out`, leaving out double quotes when `dropQuotes`.
void AppendUrlEncoded(std::string& out, std::string_view text, bool dropQuotes);

// Encodes `text` at `out` and returns the end of the encoding. `readable` is how many bytes from
// text.data() on may be read (at least text.size()); with more, the encoder reads whole blocks
// in place instead of copying the last one aside. Uses the block encoder where the processor
// has it, the portable one otherwise; both give the same bytes.
char* EncodeUrlInto(char* out, std::string_view text, bool dropQuotes, std::size_t readable);

// The portable encoder, eight bytes at a time; it never reads past the text, whatever
// `readable` says.
char* EncodeUrlPortable(char* out, std::string_view text, bool dropQuotes, std::size_t readable = 0);

// The block encoder: sixteen bytes at a time through byte shuffles, without a branch per byte.
// Only where BlockEncoderAvailable() (the processor's features, looked at once).
char* EncodeUrlBlocks(char* out, std::string_view text, bool dropQuotes, std::size_t readable);
bool BlockEncoderAvailable();

// Writes, for each of `count` columns, `separator` and the encoding of the column's field (its
// own dropQuotes) at `out`; returns the end. `out` needs room for one byte per column, three
// per field byte and kUrlEncodeSlack more. Fields may be read up to `readableEnd` (null: only
// each field's own bytes). One call per record, so the per-call costs are paid once.
char* EncodeUrlColumns(char* out, const FieldView* const* columns, std::size_t count, char separator,
                       const char* readableEnd);

// True on a little-endian machine; folded to a constant by the compiler.
inline bool IsLittleEndian()
{
    const std::uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// An encoding by table: for each byte value the bytes it becomes ([0..2]) and their count ([3],
// 0 to 3). Each entry is stored as four bytes at once, so encoding never branches on a byte.
struct UrlEncodeTable
{
    char entry[257][4];  // the last one yields nothing: it stands for bytes past the end
};

// The table of the percent-encoding; with dropQuotes a double quote yields nothing.
const UrlEncodeTable& StandardEncodeTable(bool dropQuotes);

// The table for a stretch of fields that lie side by side in the line: the quotes of such
// fields are dropped, and each `separator` between them becomes `replacement`.
UrlEncodeTable MakeRunEncodeTable(char separator, char replacement);

// Encodes `count` bytes from `in` at `out` through `table`; returns the end. `out` needs room
// for three bytes per input byte and kUrlEncodeSlack more. With `padded`, the three bytes
// after the input must be readable: the last bytes are then encoded as one more group of four
// whose bytes past the end yield nothing, instead of one at a time, so that the loop ends the
// same way whatever the count.
template <bool padded = false>
inline char* EncodeWithTable(char* out, const char* in, std::size_t count, const UrlEncodeTable& table)
{
    // The count is the entry's fourth byte: one load gives both.
    const unsigned countShift = IsLittleEndian() ? 24 : 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(in);
    const auto put = [&](unsigned index) {
        std::uint32_t entry;
        std::memcpy(&entry, table.entry[index], 4);
        std::memcpy(out, &entry, 4);
        out += (entry >> countShift) & 0xFF;
    };
    std::size_t at = 0;
    for (; at + 4 <= count; at += 4)
    {
        put(bytes[at]);
        put(bytes[at + 1]);
        put(bytes[at + 2]);
        put(bytes[at + 3]);
    }
    if constexpr (padded)
    {
        for (std::size_t i = 0; i < 4; ++i, ++at)
            put(at < count ? bytes[at] : 256u);
    }
    else
    {
        for (; at < count; ++at)
            put(bytes[at]);
    }
    return out;
}

// Encodes a stretch of a line at `out` (room as for EncodeUrlInto) and returns the end: each
// `separator` byte (a byte value, or -1 for none) becomes '|', every other byte is encoded as
// `table` says, which must be the standard table (dropQuotes) with the same separator entry.
// `readable` as for EncodeUrlInto. The block encoder where the processor has it, the table
// otherwise.
char* EncodeUrlStretch(char* out, std::string_view text, std::size_t readable, bool dropQuotes, int separator,
                       const UrlEncodeTable& table);

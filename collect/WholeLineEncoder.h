#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The record of a line of the usual task (a one-byte separator, an advance of one) whose columns
// take fields in the order of the line, or every field: one pass over the whole line that finds
// the separators, leaves out the fields no column takes and percent-encodes the others, each
// separator before a taken field becoming the record's '|'. Same bytes as the field-by-field
// rules: fields before the last separator lose their double quotes, the last field one at its
// start and one at its end.

// Which fields the columns take, planned once per task.
struct FieldSelection
{
    char separator = ',';
    bool firstTaken = true;  // field 0 feeds a column
    // Bit k (k >= 1): field k is taken and field k - 1 is not, or the reverse; two zero words
    // at the end, so that a look past the last change needs no test.
    std::vector<std::uint64_t> changes = std::vector<std::uint64_t>(2, 0);
    // The taken positions, ascending; empty when every field is taken.
    std::vector<std::size_t> positions;
    // Byte classes by high and by low half-byte (letter or digit: bits 0-2, the separator: bit
    // 6, a double quote that is no separator: bit 7); a byte's class is the AND of the two.
    unsigned char highClasses[16] = {};
    unsigned char lowClasses[16] = {};

    // The 64 change bits from field `from` on.
    std::uint64_t ChangesFrom(std::size_t from) const
    {
        const std::size_t word = std::min(from / 64, changes.size() - 2);
        const unsigned shift = static_cast<unsigned>(from % 64);
        return (changes[word] >> shift) | ((changes[word + 1] << 1) << (63 - shift));
    }
};

// Plans the selection of `positions` (the Index in column order; `everyField`: no Index). False
// when the columns do not take fields in the order of the line: a position repeats, goes back,
// is negative or lies beyond kMaxWholeLinePosition.
constexpr long kMaxWholeLinePosition = 4095;
bool PlanFieldSelection(char separator, const std::vector<long>& positions, bool everyField, FieldSelection& plan);

// Writes, for each taken field, '|' and its encoding, then '|' for each taken position past the
// last field; returns the end. `fieldCount` gets the number of fields of the line. `readable`
// bytes past the line may be read. `out` needs room for 1 + 3 * line.size() +
// plan.positions.size() + kUrlEncodeSlack bytes. Built for x86 processors only (32- and 64-bit),
// and called only where DetectedProcessorFeatures().wholeLineEncoder: elsewhere such tasks take
// the run form.
char* EncodeWholeLine(char* out, std::string_view line, std::size_t readable, const FieldSelection& plan,
                      std::size_t& fieldCount);

// Record extraction: the split of a line into fields, the upload record and its
// percent-encoding, in two forms that give the same results for every input: the plain one
// over std::string, and the line path over views into the line with reused buffers.
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "collect/CollectTesselLog.h"
#include "entry/TavrixAdapter.h"

namespace {

// A line is uploaded only when it splits into at least this many fields.
constexpr std::size_t MIN_ACCEPTED_FIELDS = 14;

// One entry per byte value: the encoded characters in [0..2], their count in [3]. Every entry
// is copied as four bytes at once, so the encoder never branches on the byte.
struct EncodeTable
{
    char entry[256][4];
};

constexpr bool IsUnreserved(unsigned value)
{
    return (value >= '0' && value <= '9') || (value >= 'A' && value <= 'Z') || (value >= 'a' && value <= 'z');
}

constexpr EncodeTable MakeEncodeTable(bool dropQuotes)
{
    constexpr char HEX[] = "0123456789ABCDEF";
    EncodeTable table{};
    for (unsigned value = 0; value < 256; ++value)
    {
        char* entry = table.entry[value];
        if (IsUnreserved(value))
        {
            entry[0] = static_cast<char>(value);
            entry[3] = 1;
        }
        else
        {
            entry[0] = '%';
            entry[1] = HEX[value >> 4];
            entry[2] = HEX[value & 0x0F];
            entry[3] = (dropQuotes && value == '"') ? 0 : 3;
        }
    }
    return table;
}

constexpr EncodeTable ENCODE = MakeEncodeTable(false);
constexpr EncodeTable ENCODE_DROP_QUOTES = MakeEncodeTable(true);

// True on a little-endian machine; folded to a constant by the compiler.
inline bool IsLittleEndian()
{
    const std::uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// The high bit of each of the eight bytes of `word` that is an ASCII letter or digit; no other
// bit. Eight bytes are looked at in a few operations, without a branch per byte.
inline std::uint64_t UnreservedBytes(std::uint64_t word)
{
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t LOW7 = ONES * 0x7F;
    constexpr std::uint64_t HIGH = ONES * 0x80;
    // Bytes without their high bit stay below 0x80 after each addition, so no carry crosses
    // into the next byte.
    const std::uint64_t ascii = word & LOW7;
    const std::uint64_t folded = ascii | (ONES * 0x20);  // letters in small case
    const std::uint64_t digit = (ascii + ONES * (0x80 - '0')) & ~(ascii + ONES * (0x7F - '9'));
    const std::uint64_t letter = (folded + ONES * (0x80 - 'a')) & ~(folded + ONES * (0x7F - 'z'));
    return (digit | letter) & ~word & HIGH;
}

// How far EncodeInto may write past the end of the encoding it returns.
constexpr std::size_t ENCODE_SLACK = 8;

// Writes the encoding of `text` at `out`, which must have room for three bytes per input byte
// and ENCODE_SLACK more; returns the end of the encoding.
inline char* EncodeInto(char* out, std::string_view text, bool dropQuotes)
{
    const EncodeTable& table = dropQuotes ? ENCODE_DROP_QUOTES : ENCODE;
    // One load per entry: its count is the entry's fourth byte, wherever the machine puts it.
    const unsigned countShift = IsLittleEndian() ? 24 : 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = in + text.size();
    const auto encodeOne = [&](unsigned char byte) {
        std::uint32_t entry;
        std::memcpy(&entry, table.entry[byte], 4);
        std::memcpy(out, &entry, 4);
        out += (entry >> countShift) & 0xFF;
    };
    // Eight bytes at a time: the block is copied as it is, then each byte to encode is written
    // over its place and the rest of the block copied again behind it. Letters and digits, most
    // of a line, so cost nothing each. The byte order of the shifts is that of a little-endian
    // machine.
    while (IsLittleEndian() && end - in >= 8)
    {
        std::uint64_t word;
        std::memcpy(&word, in, 8);
        std::uint64_t special = ~UnreservedBytes(word) & 0x8080808080808080ull;
        std::memcpy(out, &word, 8);
        std::size_t consumed = 0;
        while (special != 0)
        {
            const std::size_t at = static_cast<std::size_t>(__builtin_ctzll(special)) / 8;
            out += at - consumed;
            encodeOne(in[at]);
            consumed = at + 1;
            const std::uint64_t rest = consumed < 8 ? word >> (8 * consumed) : 0;
            std::memcpy(out, &rest, 8);
            special &= special - 1;
        }
        out += 8 - consumed;
        in += 8;
    }
    for (; in != end; ++in)
        encodeOne(*in);
    return out;
}

// The first occurrence of a one-byte separator at or after `from`, or npos.
struct ByteSeparator
{
    char byte;
    std::size_t operator()(std::string_view line, std::size_t from) const
    {
        const void* found = std::memchr(line.data() + from, byte, line.size() - from);
        return found == nullptr ? std::string_view::npos
                                : static_cast<std::size_t>(static_cast<const char*>(found) - line.data());
    }
};

// The first occurrence of a separator of any length at or after `from`, as std::string::find
// gives it: an empty separator matches at `from` itself.
struct TextSeparator
{
    std::string_view text;
    std::size_t operator()(std::string_view line, std::size_t from) const
    {
        const std::size_t length = text.size();
        if (length == 0)
            return from;
        if (length > line.size() - from)
            return std::string_view::npos;
        const char* base = line.data();
        const char* cursor = base + from;
        const char* lastStart = base + line.size() - length;
        while (cursor <= lastStart)
        {
            cursor = static_cast<const char*>(
                std::memchr(cursor, text[0], static_cast<std::size_t>(lastStart - cursor) + 1));
            if (cursor == nullptr)
                return std::string_view::npos;
            if (std::memcmp(cursor + 1, text.data() + 1, length - 1) == 0)
                return static_cast<std::size_t>(cursor - base);
            ++cursor;
        }
        return std::string_view::npos;
    }
};

// The split over views; `find` gives the next separator match.
template <typename Finder>
SplitOutcome SplitWith(std::string_view line, std::vector<FieldView>& fields, std::int32_t mobileSize, Finder find)
{
    const std::size_t size = line.size();
    std::size_t start = 0;
    while (start < size)
    {
        const std::size_t match = find(line, start);
        // Fields are filled in place: a FieldView built aside and copied in costs a stall
        // on every field.
        FieldView& field = fields.emplace_back();
        if (match == std::string_view::npos)
        {
            std::string_view last(line.data() + start, size - start);
            if (last.front() == '"')
                last.remove_prefix(1);
            if (!last.empty() && last.back() == '"')
                last.remove_suffix(1);
            field.text = last;
            break;
        }
        field.text = std::string_view(line.data() + start, match - start);
        field.dropQuotes = true;
        // Below one the split would make no progress (such tasks are refused before a
        // collector runs); the line is given up like one whose advance passes its end.
        if (mobileSize < 1)
            return SplitOutcome::Overrun;
        const std::size_t advance = static_cast<std::size_t>(mobileSize);
        if (advance > size - match)
            return SplitOutcome::Overrun;
        start = match + advance;
    }
    return fields.size() >= MIN_ACCEPTED_FIELDS ? SplitOutcome::Accepted : SplitOutcome::Rejected;
}

// Sixteen bytes compared at once through the compiler's vector extension (plain SIMD code on
// any target, no instructions of one machine named).
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

// The split of the usual task, a one-byte separator and an advance of one: every separator
// byte ends a field, so all of them are found in one pass, sixteen bytes at a time, instead of
// one search per field. Gives exactly what SplitWith gives for such a task.
SplitOutcome SplitAtEachByte(std::string_view line, std::vector<FieldView>& fields, char separator)
{
    const char* const data = line.data();
    const std::size_t size = line.size();
    std::size_t start = 0;
    const auto take = [&](std::size_t match) {
        FieldView& field = fields.emplace_back();
        field.text = std::string_view(data + start, match - start);
        field.dropQuotes = true;
        start = match + 1;
    };
    Bytes16 wanted;
    std::memset(&wanted, static_cast<unsigned char>(separator), sizeof wanted);
    std::size_t at = 0;
    for (; at + 16 <= size; at += 16)
    {
        Bytes16 block;
        std::memcpy(&block, data + at, 16);
        const Bytes16 equal = reinterpret_cast<Bytes16>(block == wanted);  // 0xFF where it matched
        std::uint64_t halves[2];
        std::memcpy(halves, &equal, 16);
        if ((halves[0] | halves[1]) == 0)
            continue;
        // The bit order of the halves is that of a little-endian machine.
        for (int half = 0; half < 2; ++half)
        {
            for (std::uint64_t hits = halves[half] & 0x8080808080808080ull; hits != 0; hits &= hits - 1)
                take(at + 8 * static_cast<std::size_t>(half) + static_cast<std::size_t>(__builtin_ctzll(hits)) / 8);
        }
    }
    for (; at < size; ++at)
    {
        if (data[at] == separator)
            take(at);
    }
    if (start < size)
    {
        std::string_view last(data + start, size - start);
        if (last.front() == '"')
            last.remove_prefix(1);
        if (!last.empty() && last.back() == '"')
            last.remove_suffix(1);
        fields.emplace_back().text = last;
    }
    return fields.size() >= MIN_ACCEPTED_FIELDS ? SplitOutcome::Accepted : SplitOutcome::Rejected;
}

}  // namespace

std::string UrlEncode(const std::string& text)
{
    std::string encoded;
    AppendUrlEncoded(encoded, text, false);
    return encoded;
}

void AppendUrlEncoded(std::string& out, std::string_view text, bool dropQuotes)
{
    const std::size_t start = out.size();
    out.resize(start + 3 * text.size() + ENCODE_SLACK);
    char* end = EncodeInto(out.data() + start, text, dropQuotes);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

bool CCollectTesselLog::SplitLineToFields(const std::string& line, std::vector<std::string>& fields)
{
    std::string rest = line;
    while (!rest.empty())
    {
        const std::size_t match = rest.find(m_strSplitRule);
        if (match == std::string::npos)
        {
            if (rest.front() == '"')
                rest.erase(0, 1);
            if (!rest.empty() && rest.back() == '"')
                rest.pop_back();
            fields.push_back(rest);
            break;
        }
        std::string field = rest.substr(0, match);
        field.erase(std::remove(field.begin(), field.end(), '"'), field.end());
        fields.push_back(std::move(field));
        // An advance below one would find the same separator again for ever; it is as
        // unusable as one past the end and fails the same way.
        if (m_nMobileSize < 1)
            throw std::out_of_range("CCollectTesselLog::SplitLineToFields: Mobilesize below 1");
        // substr raises std::out_of_range when the advance passes the end of the rest.
        rest = rest.substr(match + static_cast<std::size_t>(m_nMobileSize));
    }
    return fields.size() >= MIN_ACCEPTED_FIELDS;
}

std::string CCollectTesselLog::BuildReportRecord(const std::vector<std::string>& fields)
{
    std::string record = m_strReportDataType + "|";
    if (m_vecIndex.empty())
    {
        for (const std::string& field : fields)
            record += UrlEncode(field) + "|";
    }
    else
    {
        for (long position : m_vecIndexPos)
        {
            // A position that names no field still takes its column, empty, so the columns
            // of the record stay where the receiver expects them.
            if (position >= 0 && static_cast<std::size_t>(position) < fields.size())
                record += UrlEncode(fields[static_cast<std::size_t>(position)]);
            record += "|";
        }
    }
    record.pop_back();
    return record;
}

SplitOutcome CCollectTesselLog::SplitLine(std::string_view line, std::vector<FieldView>& fields) const
{
    fields.clear();
    // The bit order of the word scan is that of a little-endian machine.
    if (m_strSplitRule.size() == 1 && m_nMobileSize == 1 && IsLittleEndian())
        return SplitAtEachByte(line, fields, m_strSplitRule[0]);
    if (m_strSplitRule.size() == 1)
        return SplitWith(line, fields, m_nMobileSize, ByteSeparator{m_strSplitRule[0]});
    return SplitWith(line, fields, m_nMobileSize, TextSeparator{m_strSplitRule});
}

void CCollectTesselLog::AppendReportRecord(const std::vector<FieldView>& fields, std::string& record) const
{
    const bool allFields = m_vecIndex.empty();
    const std::size_t count = allFields ? fields.size() : m_vecIndexPos.size();
    const auto selected = [&](std::size_t column) -> const FieldView* {
        if (allFields)
            return &fields[column];
        const long position = m_vecIndexPos[column];
        if (position < 0 || static_cast<std::size_t>(position) >= fields.size())
            return nullptr;
        return &fields[static_cast<std::size_t>(position)];
    };

    // Room for the worst case, so the record is written in one pass without growing.
    std::size_t room = m_strReportDataType.size() + 1 + count + ENCODE_SLACK;
    for (std::size_t column = 0; column < count; ++column)
    {
        if (const FieldView* field = selected(column))
            room += 3 * field->text.size();
    }
    // Every byte up to the end is written below; only the growth past the last record's
    // length is filled by resize.
    record.resize(room);

    char* out = record.data();
    std::memcpy(out, m_strReportDataType.data(), m_strReportDataType.size());
    out += m_strReportDataType.size();
    for (std::size_t column = 0; column < count; ++column)
    {
        *out++ = '|';
        if (const FieldView* field = selected(column))
            out = EncodeInto(out, field->text, field->dropQuotes);
    }
    record.resize(static_cast<std::size_t>(out - record.data()));
}

SplitOutcome CCollectTesselLog::UploadLine(std::string_view line)
{
    const SplitOutcome outcome = SplitLine(line, m_vecFieldBuf);
    if (outcome == SplitOutcome::Accepted)
    {
        AppendReportRecord(m_vecFieldBuf, m_strRecordBuf);
        // The channel's answer changes nothing: a refused record is lost, reading goes on.
        // So is a record whose length the channel's 32-bit count cannot hold.
        if (m_strRecordBuf.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            CTavrixAdapter::CollectorsAdapter().Write(m_strRecordBuf.data(),
                                                      static_cast<std::int32_t>(m_strRecordBuf.size()));
    }
    return outcome;
}

// Record extraction: the split of a line into fields, the upload record and its
// percent-encoding, in two forms that give the same results for every input: the plain one
// over std::string, and the line path over views into the line with reused buffers.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "collect/CollectTesselLog.h"
#include "collect/UrlEncoder.h"
#include "entry/TavrixAdapter.h"

namespace {

// A line is uploaded only when it splits into at least this many fields.
constexpr std::size_t MIN_ACCEPTED_FIELDS = 14;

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

// The number of bits set, without a library call on processors lacking the instruction.
inline std::size_t CountBits(std::uint64_t bits)
{
    bits -= (bits >> 1) & 0x5555555555555555ull;
    bits = (bits & 0x3333333333333333ull) + ((bits >> 2) & 0x3333333333333333ull);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<std::size_t>((bits * 0x0101010101010101ull) >> 56);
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
        for (std::uint64_t bits = BlockSeparatorBits(line, at, readable, separator); bits != 0; bits &= bits - 1)
            found(at + static_cast<std::size_t>(__builtin_ctzll(bits)));
    }
}

// Where the last field begins: just after the last separator, or at 0.
inline std::size_t LastFieldStart(const std::uint32_t* offsets, std::size_t separators)
{
    return separators == 0 ? 0 : offsets[separators - 1] + 1;
}

// The last field loses one double quote at its start and one at its end.
std::string_view StripLastField(std::string_view last)
{
    if (!last.empty() && last.front() == '"')
        last.remove_prefix(1);
    if (!last.empty() && last.back() == '"')
        last.remove_suffix(1);
    return last;
}

// The split of the usual task, a one-byte separator and an advance of one: every separator
// byte ends a field. Gives exactly what SplitWith gives for such a task.
SplitOutcome SplitAtEachByte(std::string_view line, std::vector<FieldView>& fields, char separator,
                             std::size_t readable)
{
    std::size_t start = 0;
    ForEachSeparator(line, separator, readable, [&](std::size_t match) {
        FieldView& field = fields.emplace_back();
        field.text = std::string_view(line.data() + start, match - start);
        field.dropQuotes = true;
        start = match + 1;
    });
    if (start < line.size())
        fields.emplace_back().text = StripLastField(line.substr(start));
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
    out.resize(start + 3 * text.size() + URL_ENCODE_SLACK);
    char* end = EncodeUrlInto(out.data() + start, text, dropQuotes, text.size());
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

SplitOutcome CCollectTesselLog::SplitLine(std::string_view line, std::vector<FieldView>& fields,
                                          std::size_t readable) const
{
    fields.clear();
    if (m_strSplitRule.size() == 1 && m_nMobileSize == 1)
        return SplitAtEachByte(line, fields, m_strSplitRule[0], readable);
    if (m_strSplitRule.size() == 1)
        return SplitWith(line, fields, m_nMobileSize, ByteSeparator{m_strSplitRule[0]});
    return SplitWith(line, fields, m_nMobileSize, TextSeparator{m_strSplitRule});
}

const FieldView* CCollectTesselLog::SelectedField(const std::vector<FieldView>& fields, std::size_t column) const
{
    if (m_vecIndex.empty())
        return &fields[column];
    const long position = m_vecIndexPos[column];
    if (position < 0 || static_cast<std::size_t>(position) >= fields.size())
        return nullptr;
    return &fields[static_cast<std::size_t>(position)];
}

std::size_t CCollectTesselLog::ReportRecordRoom(const std::vector<FieldView>& fields) const
{
    const std::size_t columns = m_vecIndex.empty() ? fields.size() : m_vecIndexPos.size();
    std::size_t room = m_strReportDataType.size() + columns + URL_ENCODE_SLACK;
    for (std::size_t column = 0; column < columns; ++column)
    {
        // Past the cap the exact figure no longer matters; stopping keeps it from wrapping.
        if (room > MAX_RECORD_BYTES)
            break;
        if (const FieldView* field = SelectedField(fields, column))
            room += 3 * field->text.size();
    }
    return room;
}

char* CCollectTesselLog::WriteReportRecord(const std::vector<FieldView>& fields, char* out,
                                           const char* readableEnd, std::vector<const FieldView*>& columns) const
{
    // A position that names no field still takes its column, empty, so the columns of the
    // record stay where the receiver expects them.
    static const FieldView NO_FIELD;
    const std::size_t count = m_vecIndex.empty() ? fields.size() : m_vecIndexPos.size();
    columns.resize(count);
    for (std::size_t column = 0; column < count; ++column)
    {
        const FieldView* field = SelectedField(fields, column);
        columns[column] = field == nullptr ? &NO_FIELD : field;
    }
    std::memcpy(out, m_strReportDataType.data(), m_strReportDataType.size());
    out += m_strReportDataType.size();
    return EncodeUrlColumns(out, columns.data(), count, '|', readableEnd);
}

void CCollectTesselLog::AppendReportRecord(const std::vector<FieldView>& fields, std::string& record,
                                           const char* readableEnd) const
{
    std::vector<const FieldView*> columns;
    record.resize(ReportRecordRoom(fields));
    const char* end = WriteReportRecord(fields, record.data(), readableEnd, columns);
    record.resize(static_cast<std::size_t>(end - record.data()));
}

void CCollectTesselLog::PlanColumnRuns()
{
    m_vecColumnRuns.clear();
    m_bColumnsDistinct = true;
    if (m_vecIndex.empty())
    {
        m_vecColumnRuns.push_back(ColumnRun{0, -1});
    }
    else
    {
        for (long position : m_vecIndexPos)
        {
            // A negative position names no field; it stays a run of its own.
            if (!m_vecColumnRuns.empty() && position > 0 && m_vecColumnRuns.back().last >= 0 &&
                position == m_vecColumnRuns.back().last + 1)
                ++m_vecColumnRuns.back().last;
            else
                m_vecColumnRuns.push_back(ColumnRun{position, position});
        }
        std::vector<long> sorted = m_vecIndexPos;
        std::sort(sorted.begin(), sorted.end());
        m_bColumnsDistinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    }
    if (m_strSplitRule.size() == 1)
        m_runTable = MakeRunEncodeTable(m_strSplitRule[0], '|');
    m_bWholeLine = TakesRunPath() &&
                   PlanFieldSelection(m_strSplitRule[0], m_vecIndexPos, m_vecIndex.empty(), m_fieldSelection);
}

std::size_t CCollectTesselLog::FindSeparators(std::string_view line, std::size_t readable)
{
    // Room for 64 more offsets is made before each block of 64 bytes; eight are then stored
    // whatever the block holds (those past its separators are overwritten or ignored), so
    // that a block with up to eight separators costs no branch per separator.
    std::size_t count = 0;
    for (std::size_t at = 0; at < line.size(); at += 64)
    {
        if (count + 64 > m_vecSeparatorBuf.size())
            m_vecSeparatorBuf.resize(std::max<std::size_t>(2 * m_vecSeparatorBuf.size(), count + 64));
        std::uint32_t* const offsets = m_vecSeparatorBuf.data() + count;
        std::uint64_t bits = BlockSeparatorBits(line, at, readable, m_strSplitRule[0]);
        // Long fields give blocks without a separator, in the same places line after line.
        if (bits == 0)
            continue;
        const std::size_t found = CountBits(bits);
        const auto offset = static_cast<std::uint32_t>(at);
        // The top bit keeps the count of trailing zeros defined once `bits` runs out.
#pragma GCC unroll 8
        for (std::size_t i = 0; i < 8; ++i)
        {
            offsets[i] = offset + static_cast<std::uint32_t>(__builtin_ctzll(bits | (std::uint64_t(1) << 63)));
            bits &= bits - 1;
        }
        for (std::size_t i = 8; i < found; ++i)
        {
            offsets[i] = offset + static_cast<std::uint32_t>(__builtin_ctzll(bits));
            bits &= bits - 1;
        }
        count += found;
    }
    return count;
}

char* CCollectTesselLog::WriteRunRecord(std::string_view line, std::size_t separators, std::size_t readable,
                                        char* out) const
{
    const char* const data = line.data();
    const std::uint32_t* const offsets = m_vecSeparatorBuf.data();
    const std::size_t lastStart = LastFieldStart(offsets, separators);
    const bool hasLast = lastStart < line.size();
    const std::size_t fieldCount = separators + (hasLast ? 1 : 0);
    const auto begin = [&](std::size_t position) -> std::size_t {
        return position == 0 ? 0 : offsets[position - 1] + 1;
    };
    const UrlEncodeTable& plain = StandardEncodeTable(false);
    const char* const end = data + line.size() + readable;
    const int separator = static_cast<unsigned char>(m_strSplitRule[0]);

    std::memcpy(out, m_strReportDataType.data(), m_strReportDataType.size());
    out += m_strReportDataType.size();
    for (const ColumnRun& run : m_vecColumnRuns)
    {
        if (run.first < 0)
        {
            *out++ = '|';
            continue;
        }
        std::size_t position = static_cast<std::size_t>(run.first);
        const std::size_t last = run.last < 0 ? fieldCount - 1 : static_cast<std::size_t>(run.last);
        if (run.last < 0 && fieldCount == 0)
            continue;
        // Fields before the last separator, side by side: one stretch of the line, in which
        // the separators become the record's "|" and quotes are dropped.
        if (position < separators)
        {
            const std::size_t through = std::min(last, separators - 1);
            *out++ = '|';
            const std::size_t from = begin(position);
            out = EncodeUrlStretch(out, std::string_view(data + from, offsets[through] - from),
                                   static_cast<std::size_t>(end - (data + from)), true, separator, m_runTable);
            position = through + 1;
        }
        if (position <= last && position == separators && hasLast)
        {
            *out++ = '|';
            const std::string_view field = StripLastField(line.substr(lastStart));
            out = EncodeUrlStretch(out, field, static_cast<std::size_t>(end - field.data()), false, -1, plain);
            ++position;
        }
        // Positions past the last field: empty columns.
        for (; position <= last; ++position)
            *out++ = '|';
    }
    return out;
}

char* CCollectTesselLog::RecordBuffer(std::size_t room)
{
    if (room > MAX_RECORD_BYTES)
        return nullptr;
    // Only grows, up to the cap, and is never filled ahead: each record writes what it uses.
    if (room > m_nRecordBufSize)
    {
        const std::size_t size = std::max(room, std::min(2 * m_nRecordBufSize, MAX_RECORD_BYTES));
        if (size > m_nRecordMemoryLimit)
            throw std::bad_alloc();
        // The size is stored only once the new block is had: after a failure the old buffer
        // and its size still agree.
        std::unique_ptr<char[]> larger(new char[size]);
        m_pRecordBuf = std::move(larger);
        m_nRecordBufSize = size;
    }
    return m_pRecordBuf.get();
}

bool CCollectTesselLog::FitsFastPaths(std::size_t length) const
{
    // Without an Index a line has at most one field per byte, and one more.
    const std::size_t columns = m_vecIndex.empty() ? length + 1 : m_vecIndexPos.size();
    const std::size_t fixed = m_strReportDataType.size() + 1 + URL_ENCODE_SLACK + columns;
    return fixed <= MAX_RECORD_BYTES && length <= (MAX_RECORD_BYTES - fixed) / 3;
}

SplitOutcome CCollectTesselLog::BuildUploadRecord(std::string_view line, std::size_t readable,
                                                  std::string_view& record)
{
    // One line's record failing for memory costs that line, not the file's pass; every buffer
    // is left usable (the record buffer as it was, the vectors by their own guarantee).
    try
    {
        return BuildRecordOfLine(line, readable, record);
    }
    catch (const std::bad_alloc&)
    {
        record = std::string_view();
        return SplitOutcome::Skipped;
    }
}

SplitOutcome CCollectTesselLog::BuildRecordOfLine(std::string_view line, std::size_t readable,
                                                  std::string_view& record)
{
    // The fast paths size their room by the whole line; a line so long that this room could
    // pass the cap is judged by the fields its record takes, on the field-by-field path (the
    // same bytes), so that only a record that really could pass the cap is skipped.
    const bool fitsFastPaths = FitsFastPaths(line.size());
    if (fitsFastPaths && m_bWholeLine && m_bWholeLinePreferred && WholeLineBlocksAvailable())
    {
        const std::size_t typeSize = m_strReportDataType.size();
        char* buffer = RecordBuffer(typeSize + 1 + 3 * line.size() + m_fieldSelection.positions.size() + URL_ENCODE_SLACK);
        if (buffer == nullptr)
            return SplitOutcome::Skipped;
        std::memcpy(buffer, m_strReportDataType.data(), typeSize);
        std::size_t fieldCount = 0;
        const char* end = EncodeWholeLine(buffer + typeSize, line, readable, m_fieldSelection, fieldCount);
        if (fieldCount < MIN_ACCEPTED_FIELDS)
            return SplitOutcome::Rejected;
        record = std::string_view(buffer, static_cast<std::size_t>(end - buffer));
        return SplitOutcome::Accepted;
    }
    // Offsets are 32-bit; and with a field taken by more than one column the worst case of the
    // record is no longer three times the line, so such tasks size their records field by field.
    if (fitsFastPaths && TakesRunPath() && m_bColumnsDistinct && line.size() <= std::numeric_limits<std::uint32_t>::max())
    {
        const std::size_t separators = FindSeparators(line, readable);
        const bool hasLast = LastFieldStart(m_vecSeparatorBuf.data(), separators) < line.size();
        if (separators + (hasLast ? 1 : 0) < MIN_ACCEPTED_FIELDS)
            return SplitOutcome::Rejected;
        const std::size_t columns =
            m_vecIndex.empty() ? separators + 1 : m_vecIndexPos.size();
        char* buffer = RecordBuffer(m_strReportDataType.size() + columns + 3 * line.size() + URL_ENCODE_SLACK);
        if (buffer == nullptr)
            return SplitOutcome::Skipped;
        record = std::string_view(buffer, static_cast<std::size_t>(WriteRunRecord(line, separators, readable, buffer) - buffer));
        return SplitOutcome::Accepted;
    }
    const SplitOutcome outcome = SplitLine(line, m_vecFieldBuf, readable);
    if (outcome == SplitOutcome::Accepted)
    {
        char* buffer = RecordBuffer(ReportRecordRoom(m_vecFieldBuf));
        if (buffer == nullptr)
            return SplitOutcome::Skipped;
        const char* end = WriteReportRecord(m_vecFieldBuf, buffer, line.data() + line.size() + readable, m_vecColumnBuf);
        record = std::string_view(buffer, static_cast<std::size_t>(end - buffer));
    }
    return outcome;
}

SplitOutcome CCollectTesselLog::UploadLine(std::string_view line, std::size_t readable)
{
    std::string_view record;
    const SplitOutcome outcome = BuildUploadRecord(line, readable, record);
    if (outcome != SplitOutcome::Accepted)
        return outcome;
    // A record the channel did not take was not delivered: the reader stops at its line.
    // (MAX_RECORD_BYTES keeps every record within the channel's 32-bit count.)
    static_assert(MAX_RECORD_BYTES <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
    if (!CTavrixAdapter::CollectorsAdapter().Write(record.data(), static_cast<std::int32_t>(record.size())))
        return SplitOutcome::Refused;
    return outcome;
}

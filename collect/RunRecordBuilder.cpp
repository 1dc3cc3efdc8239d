// The run form, for the usual task (a one-byte separator, an advance of one) whose columns take
// no field twice: the separators' offsets are found in one pass over the line, and each run of
// columns that take side-by-side fields is encoded as one stretch of the line.
#include <algorithm>
#include <cstring>
#include <limits>

#include "collect/RecordForms.h"
#include "collect/RecordRules.h"
#include "collect/SeparatorScan.h"
#include "collect/UrlEncoder.h"

namespace {

// Columns in runs of Index positions that follow each other (all fields: one run to the last
// field, `last` < 0).
struct ColumnRun
{
    long first = 0;
    long last = 0;
};

std::vector<ColumnRun> PlanColumnRuns(const RecordTask& task)
{
    std::vector<ColumnRun> runs;
    if (task.everyField)
    {
        runs.push_back(ColumnRun{0, -1});
        return runs;
    }
    for (long position : task.positions)
    {
        // A negative position names no field; it stays a run of its own.
        if (!runs.empty() && position > 0 && runs.back().last >= 0 && position == runs.back().last + 1)
            ++runs.back().last;
        else
            runs.push_back(ColumnRun{position, position});
    }
    return runs;
}

// With a field taken by more than one column the worst case of the record is no longer three
// times the line, so such tasks size their records field by field.
bool ColumnsDistinct(const RecordTask& task)
{
    std::vector<long> sorted = task.positions;
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

class CRunRecordBuilder final : public CRecordBuilder
{
public:
    explicit CRunRecordBuilder(const RecordTask& task)
        : CRecordBuilder(task),
          m_vecColumnRuns(PlanColumnRuns(task)),
          m_runTable(MakeRunEncodeTable(task.separator[0], '|')),
          m_cSeparator(task.separator[0])
    {
    }

    RecordForm Form() const override { return RecordForm::Run; }

protected:
    SplitOutcome BuildRecordOfLine(std::string_view line, std::size_t readable, std::string_view& record) override
    {
        // The room is sized by the whole line; a line so long that this room could pass the cap
        // is judged by the fields its record takes, field by field (the same bytes), so that
        // only a record that really could pass the cap is skipped. Offsets are 32-bit.
        if (!FitsLineRoom(line.size()) || line.size() > std::numeric_limits<std::uint32_t>::max())
            return BuildFieldByField(line, readable, record);
        const std::size_t separators = FindSeparators(line, readable);
        const bool hasLast = LastFieldStart(LastSeparator(separators)) < line.size();
        if (separators + (hasLast ? 1 : 0) < kMinAcceptedFields)
            return SplitOutcome::Rejected;
        const std::size_t columns = Task().everyField ? separators + 1 : Task().positions.size();
        char* buffer = RecordBuffer(Task().reportDataType.size() + columns + 3 * line.size() + kUrlEncodeSlack);
        if (buffer == nullptr)
            return SplitOutcome::Skipped;
        const char* end = WriteRunRecord(line, separators, readable, buffer);
        record = std::string_view(buffer, static_cast<std::size_t>(end - buffer));
        return SplitOutcome::Accepted;
    }

private:
    std::size_t LastSeparator(std::size_t separators) const
    {
        return separators == 0 ? std::string_view::npos : m_vecSeparatorBuf[separators - 1];
    }

    // Offsets of the line's separators into m_vecSeparatorBuf; returns their count.
    std::size_t FindSeparators(std::string_view line, std::size_t readable)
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
            std::uint64_t bits = BlockSeparatorBits(line, at, readable, m_cSeparator);
            // Long fields give blocks without a separator, in the same places line after line.
            if (bits == 0)
                continue;
            const std::size_t found = CountBits(bits);
            const auto offset = static_cast<std::uint32_t>(at);
            // The top bit keeps the count of trailing zeros defined once `bits` runs out.
#pragma GCC unroll 8
            for (std::size_t i = 0; i < 8; ++i)
            {
                offsets[i] = offset + static_cast<std::uint32_t>(LowestBit(bits | (std::uint64_t(1) << 63)));
                bits &= bits - 1;
            }
            for (std::size_t i = 8; i < found; ++i)
            {
                offsets[i] = offset + static_cast<std::uint32_t>(LowestBit(bits));
                bits &= bits - 1;
            }
            count += found;
        }
        return count;
    }

    // Writes the record of a line whose separators FindSeparators found; returns its end.
    char* WriteRunRecord(std::string_view line, std::size_t separators, std::size_t readable, char* out) const
    {
        const char* const data = line.data();
        const std::uint32_t* const offsets = m_vecSeparatorBuf.data();
        const std::size_t lastStart = LastFieldStart(LastSeparator(separators));
        const bool hasLast = lastStart < line.size();
        const std::size_t fieldCount = separators + (hasLast ? 1 : 0);
        const auto begin = [&](std::size_t position) -> std::size_t {
            return position == 0 ? 0 : offsets[position - 1] + 1;
        };
        const UrlEncodeTable& plain = StandardEncodeTable(false);
        const char* const end = data + line.size() + readable;
        const int separator = static_cast<unsigned char>(m_cSeparator);

        out = WriteType(out);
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

    const std::vector<ColumnRun> m_vecColumnRuns;
    const UrlEncodeTable m_runTable;
    const char m_cSeparator;
    std::vector<std::uint32_t> m_vecSeparatorBuf;
};

}  // namespace

std::unique_ptr<CRecordBuilder> MakeRunRecordBuilder(const RecordTask& task)
{
    if (task.separator.size() != 1 || task.mobileSize != 1 || !ColumnsDistinct(task))
        return nullptr;
    return std::make_unique<CRunRecordBuilder>(task);
}

// The field form: the line split into views of its fields, then each selected field encoded.
// It takes any task, and the other forms fall back to it for lines too long for their room.
#include <algorithm>
#include <cstring>

#include "collect/RecordForms.h"
#include "collect/RecordRules.h"
#include "collect/SeparatorScan.h"
#include "collect/UrlEncoder.h"

namespace {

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
            field.text = StripLastField(line.substr(start));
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
    return fields.size() >= kMinAcceptedFields ? SplitOutcome::Accepted : SplitOutcome::Rejected;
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
    return fields.size() >= kMinAcceptedFields ? SplitOutcome::Accepted : SplitOutcome::Rejected;
}

class CFieldRecordBuilder final : public CRecordBuilder
{
public:
    using CRecordBuilder::CRecordBuilder;
    RecordForm Form() const override { return RecordForm::Field; }

protected:
    SplitOutcome BuildRecordOfLine(std::string_view line, std::size_t readable, std::string_view& record) override
    {
        return BuildFieldByField(line, readable, record);
    }
};

}  // namespace

SplitOutcome CRecordBuilder::SplitLine(std::string_view line, std::vector<FieldView>& fields,
                                       std::size_t readable) const
{
    fields.clear();
    const std::string& separator = m_objTask.separator;
    if (separator.size() == 1 && m_objTask.mobileSize == 1)
        return SplitAtEachByte(line, fields, separator[0], readable);
    if (separator.size() == 1)
        return SplitWith(line, fields, m_objTask.mobileSize, ByteSeparator{separator[0]});
    return SplitWith(line, fields, m_objTask.mobileSize, TextSeparator{separator});
}

std::size_t CRecordBuilder::ColumnCount(const std::vector<FieldView>& fields) const
{
    return m_objTask.everyField ? fields.size() : m_objTask.positions.size();
}

const FieldView* CRecordBuilder::SelectedField(const std::vector<FieldView>& fields, std::size_t column) const
{
    if (m_objTask.everyField)
        return &fields[column];
    const long position = m_objTask.positions[column];
    if (position < 0 || static_cast<std::size_t>(position) >= fields.size())
        return nullptr;
    return &fields[static_cast<std::size_t>(position)];
}

std::size_t CRecordBuilder::ReportRecordRoom(const std::vector<FieldView>& fields) const
{
    const std::size_t columns = ColumnCount(fields);
    std::size_t room = m_objTask.reportDataType.size() + columns + kUrlEncodeSlack;
    for (std::size_t column = 0; column < columns; ++column)
    {
        // Past the cap the exact figure no longer matters; stopping keeps it from wrapping.
        if (room > kMaxRecordBytes)
            break;
        if (const FieldView* field = SelectedField(fields, column))
            room += 3 * field->text.size();
    }
    return room;
}

char* CRecordBuilder::WriteReportRecord(const std::vector<FieldView>& fields, char* out, const char* readableEnd,
                                        std::vector<const FieldView*>& columns) const
{
    // A position that names no field still takes its column, empty, so the columns of the
    // record stay where the receiver expects them.
    static const FieldView kNoField;
    const std::size_t count = ColumnCount(fields);
    columns.resize(count);
    for (std::size_t column = 0; column < count; ++column)
    {
        const FieldView* field = SelectedField(fields, column);
        columns[column] = field == nullptr ? &kNoField : field;
    }
    return EncodeUrlColumns(WriteType(out), columns.data(), count, '|', readableEnd);
}

void CRecordBuilder::AppendReportRecord(const std::vector<FieldView>& fields, std::string& record,
                                        const char* readableEnd) const
{
    std::vector<const FieldView*> columns;
    record.resize(ReportRecordRoom(fields));
    const char* end = WriteReportRecord(fields, record.data(), readableEnd, columns);
    record.resize(static_cast<std::size_t>(end - record.data()));
}

SplitOutcome CRecordBuilder::BuildFieldByField(std::string_view line, std::size_t readable, std::string_view& record)
{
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

std::unique_ptr<CRecordBuilder> MakeFieldRecordBuilder(const RecordTask& task)
{
    return std::make_unique<CFieldRecordBuilder>(task);
}

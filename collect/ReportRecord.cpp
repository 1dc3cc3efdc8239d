// Record extraction: the task's record builder, chosen once for its settings, and the upload
// of a line's record. The forms themselves are in *RecordBuilder.cpp.
#include <limits>
#include <stdexcept>

#include "collect/CollectTesselLog.h"

namespace {

// A field of the split as the record takes it.
std::string FieldText(const FieldView& field)
{
    if (!field.dropQuotes)
        return std::string(field.text);
    std::string text;
    text.reserve(field.text.size());
    for (char c : field.text)
    {
        if (c != '"')
            text += c;
    }
    return text;
}

}  // namespace

void CCollectTesselLog::ChooseRecordBuilder()
{
    RecordTask task;
    task.reportDataType = m_strReportDataType;
    task.separator = m_strSplitRule;
    task.mobileSize = m_nMobileSize;
    task.everyField = m_vecIndex.empty();
    task.positions = m_vecIndexPos;
    m_pRecordBuilder = MakeRecordBuilder(task, m_bWholeLinePreferred);
    m_pRecordBuilder->SetMemoryLimitForTesting(m_nRecordMemoryLimit);
}

void CCollectTesselLog::SetWholeLinePath(bool preferred)
{
    m_bWholeLinePreferred = preferred;
    ChooseRecordBuilder();
}

void CCollectTesselLog::SetRecordMemoryLimitForTesting(std::size_t bytes)
{
    m_nRecordMemoryLimit = bytes;
    m_pRecordBuilder->SetMemoryLimitForTesting(bytes);
}

bool CCollectTesselLog::SplitLineToFields(const std::string& line, std::vector<std::string>& fields)
{
    std::vector<FieldView> views;
    const SplitOutcome outcome = m_pRecordBuilder->SplitLine(line, views);
    // An advance past the end of the line, or below one (which would find the same separator
    // again for ever), leaves no usable split.
    if (outcome == SplitOutcome::Overrun)
        throw std::out_of_range("CCollectTesselLog::SplitLineToFields: the advance passes the end of the line");
    for (const FieldView& view : views)
        fields.push_back(FieldText(view));
    return outcome == SplitOutcome::Accepted;
}

std::string CCollectTesselLog::BuildReportRecord(const std::vector<std::string>& fields)
{
    // The fields have lost their quotes already: every byte left is encoded.
    std::vector<FieldView> views(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i)
        views[i].text = fields[i];
    std::string record;
    m_pRecordBuilder->AppendReportRecord(views, record);
    return record;
}

SplitOutcome CCollectTesselLog::BuildUploadRecord(std::string_view line, std::size_t readable,
                                                  std::string_view& record)
{
    return m_pRecordBuilder->BuildRecord(line, readable, record);
}

SplitOutcome CCollectTesselLog::UploadLine(std::string_view line, std::size_t readable)
{
    std::string_view record;
    const SplitOutcome outcome = m_pRecordBuilder->BuildRecord(line, readable, record);
    if (outcome != SplitOutcome::Accepted)
        return outcome;
    // A record the writer did not take was not delivered: the reader stops at its line.
    // (kMaxRecordBytes keeps every record within the channel's 32-bit count.)
    static_assert(kMaxRecordBytes <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
    if (!m_objRecordWriter.Write(record.data(), static_cast<std::int32_t>(record.size())))
        return SplitOutcome::Refused;
    return outcome;
}

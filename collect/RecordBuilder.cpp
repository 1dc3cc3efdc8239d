// What every record form shares: the record buffer and its bounds, and the choice of the form.
#include "collect/RecordBuilder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "collect/RecordForms.h"
#include "collect/UrlEncoder.h"

const char* RecordFormName(RecordForm form)
{
    switch (form)
    {
    case RecordForm::Field: return "field";
    case RecordForm::Run: return "run";
    case RecordForm::WholeLine: return "whole line";
    }
    return "?";
}

CRecordBuilder::CRecordBuilder(RecordTask task) : m_objTask(std::move(task))
{
}

CRecordBuilder::~CRecordBuilder() = default;

SplitOutcome CRecordBuilder::BuildRecord(std::string_view line, std::size_t readable, std::string_view& record)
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

bool CRecordBuilder::FitsLineRoom(std::size_t length) const
{
    // Without an Index a line has at most one field per byte, and one more.
    const std::size_t columns = m_objTask.everyField ? length + 1 : m_objTask.positions.size();
    const std::size_t fixed = m_objTask.reportDataType.size() + 1 + kUrlEncodeSlack + columns;
    return fixed <= kMaxRecordBytes && length <= (kMaxRecordBytes - fixed) / 3;
}

char* CRecordBuilder::RecordBuffer(std::size_t room)
{
    if (room > kMaxRecordBytes)
        return nullptr;
    // Only grows, up to the cap, and is never filled ahead: each record writes what it uses.
    if (room > m_nRecordBufSize)
    {
        const std::size_t size = std::max(room, std::min(2 * m_nRecordBufSize, kMaxRecordBytes));
        if (size > m_nMemoryLimit)
            throw std::bad_alloc();
        // The size is stored only once the new block is had: after a failure the old buffer
        // and its size still agree.
        std::unique_ptr<char[]> larger(new char[size]);
        m_pRecordBuf = std::move(larger);
        m_nRecordBufSize = size;
    }
    return m_pRecordBuf.get();
}

char* CRecordBuilder::WriteType(char* out) const
{
    std::memcpy(out, m_objTask.reportDataType.data(), m_objTask.reportDataType.size());
    return out + m_objTask.reportDataType.size();
}

std::unique_ptr<CRecordBuilder> MakeRecordBuilder(const RecordTask& task, bool wholeLinePreferred)
{
    if (wholeLinePreferred)
    {
        if (auto builder = MakeWholeLineRecordBuilder(task))
            return builder;
    }
    if (auto builder = MakeRunRecordBuilder(task))
        return builder;
    return MakeFieldRecordBuilder(task);
}

std::unique_ptr<CRecordBuilder> MakeRecordBuilderOfForm(const RecordTask& task, RecordForm form)
{
    switch (form)
    {
    case RecordForm::Field: return MakeFieldRecordBuilder(task);
    case RecordForm::Run: return MakeRunRecordBuilder(task);
    case RecordForm::WholeLine: return MakeWholeLineRecordBuilder(task);
    }
    return nullptr;
}

#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collect/FieldView.h"

// How the split judged a line.
enum class SplitOutcome
{
    Accepted,  // 14 fields or more: a record is built
    Rejected,  // too few fields
    Overrun,   // the advance after a separator passed the end of the line: no record
    Refused,   // accepted, but the channel's "write" refused the record: not delivered
    Skipped,   // the record could pass kMaxRecordBytes, or memory for it ran out: no record
};

// The most a record may take while it is built (record type, a separator per column, three
// bytes per selected byte of the line): a line whose record could need more is skipped, so
// that an Index that takes one long field many times cannot make a record of gigabytes.
constexpr std::size_t kMaxRecordBytes = 64u << 20;

// What a task's settings say about its records.
struct RecordTask
{
    std::string reportDataType;
    std::string separator = ",";
    std::int32_t mobileSize = 1;
    bool everyField = true;       // no Index: every field, in order
    std::vector<long> positions;  // the Index in column order, each entry as atoi reads it
};

// How a builder makes a line's record; every form gives the same bytes for every line.
enum class RecordForm
{
    Field,      // split into fields, then each selected field encoded: any task
    Run,        // a one-byte separator and an advance of one, no field in two columns: the
                // separators found in one pass, each run of side-by-side fields encoded at once
    WholeLine,  // such a task whose columns take fields in the order of the line, on a
                // processor with the whole-line encoder: one pass over the whole line
};

const char* RecordFormName(RecordForm form);

// The record builder of one task, made when the task is configured; the line loop asks it for
// each line's record. Not shared between threads: it reuses its buffers from line to line.
class CRecordBuilder
{
public:
    explicit CRecordBuilder(RecordTask task);
    virtual ~CRecordBuilder();
    CRecordBuilder(const CRecordBuilder&) = delete;
    CRecordBuilder& operator=(const CRecordBuilder&) = delete;

    virtual RecordForm Form() const = 0;
    const RecordTask& Task() const { return m_objTask; }

    // Splits the line and, when it is accepted, builds its record in the builder's reused
    // buffer; `record` views it until the next call. `readable` bytes past the end of the line
    // may be read (not used), so that the scans can look at whole blocks. Skipped, with the
    // buffers as they were, when the record could pass kMaxRecordBytes or an allocation
    // failed; never throws std::bad_alloc.
    SplitOutcome BuildRecord(std::string_view line, std::size_t readable, std::string_view& record);

    // The field rules on their own: the split over views into the line (`readable` as above),
    // Overrun when the advance after a separator passes the end of the line.
    SplitOutcome SplitLine(std::string_view line, std::vector<FieldView>& fields, std::size_t readable = 0) const;
    // The record of split fields, replacing `record`'s content. Bytes of the line up to
    // `readableEnd` may be read past a field (null: only each field's own).
    void AppendReportRecord(const std::vector<FieldView>& fields, std::string& record,
                            const char* readableEnd = nullptr) const;

    // Makes every growth of the record buffer to more than `bytes` fail as an exhausted heap
    // would (tests: a real failure cannot be had on demand, nor under the address checker).
    void SetMemoryLimitForTesting(std::size_t bytes) { m_nMemoryLimit = bytes; }

protected:
    // The record of the line in this form; may raise std::bad_alloc.
    virtual SplitOutcome BuildRecordOfLine(std::string_view line, std::size_t readable, std::string_view& record) = 0;
    // The field form, which the others fall back to for a line too long for their room.
    SplitOutcome BuildFieldByField(std::string_view line, std::size_t readable, std::string_view& record);
    // Whether the room the whole-line and run forms take for a line of `length` bytes (three
    // bytes per byte of it) stays within kMaxRecordBytes.
    bool FitsLineRoom(std::size_t length) const;
    // The record buffer with at least `room` bytes, or null when `room` passes
    // kMaxRecordBytes. Raises std::bad_alloc when it cannot grow, and is then as it was.
    char* RecordBuffer(std::size_t room);
    // Writes the record type at `out`; returns its end.
    char* WriteType(char* out) const;

private:
    // The field a record column takes, or null for an Index position that names none.
    const FieldView* SelectedField(const std::vector<FieldView>& fields, std::size_t column) const;
    std::size_t ColumnCount(const std::vector<FieldView>& fields) const;
    // The bytes WriteReportRecord may write for these fields at most.
    std::size_t ReportRecordRoom(const std::vector<FieldView>& fields) const;
    // Writes the record at `out` and returns its end; `readableEnd` as for AppendReportRecord.
    // `columns` is scratch space.
    char* WriteReportRecord(const std::vector<FieldView>& fields, char* out, const char* readableEnd,
                            std::vector<const FieldView*>& columns) const;

    RecordTask m_objTask;
    std::unique_ptr<char[]> m_pRecordBuf;
    std::size_t m_nRecordBufSize = 0;
    std::size_t m_nMemoryLimit = SIZE_MAX;
    std::vector<FieldView> m_vecFieldBuf;
    std::vector<const FieldView*> m_vecColumnBuf;
};

// The builder for a task: the whole-line form where the task and the processor allow it and
// `wholeLinePreferred`, else the run form where the task allows it, else the field form.
std::unique_ptr<CRecordBuilder> MakeRecordBuilder(const RecordTask& task, bool wholeLinePreferred = true);
// The builder of one form; null when that form cannot take the task (or, for the whole-line
// form, the processor lacks its encoder).
std::unique_ptr<CRecordBuilder> MakeRecordBuilderOfForm(const RecordTask& task, RecordForm form);

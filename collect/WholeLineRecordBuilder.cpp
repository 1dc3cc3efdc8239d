// The whole-line form: for the usual task whose columns take fields in the order of the line
// (or every field), on a processor with the whole-line encoder, the record is written in one
// pass over the line.
#include "collect/ProcessorFeatures.h"
#include "collect/RecordForms.h"
#include "collect/RecordRules.h"
#include "collect/UrlEncoder.h"
#include "collect/WholeLineEncoder.h"

#if defined(HARVEX_X86_ENCODERS)

namespace {

class CWholeLineRecordBuilder final : public CRecordBuilder
{
public:
    CWholeLineRecordBuilder(const RecordTask& task, FieldSelection selection)
        : CRecordBuilder(task), m_selection(std::move(selection))
    {
    }

    RecordForm Form() const override { return RecordForm::WholeLine; }

protected:
    SplitOutcome BuildRecordOfLine(std::string_view line, std::size_t readable, std::string_view& record) override
    {
        // As in the run form: a line whose room could pass the cap is judged field by field.
        if (!FitsLineRoom(line.size()))
            return BuildFieldByField(line, readable, record);
        const std::size_t typeSize = Task().reportDataType.size();
        char* buffer = RecordBuffer(typeSize + 1 + 3 * line.size() + m_selection.positions.size() + kUrlEncodeSlack);
        if (buffer == nullptr)
            return SplitOutcome::Skipped;
        std::size_t fieldCount = 0;
        const char* end = EncodeWholeLine(WriteType(buffer), line, readable, m_selection, fieldCount);
        if (fieldCount < kMinAcceptedFields)
            return SplitOutcome::Rejected;
        record = std::string_view(buffer, static_cast<std::size_t>(end - buffer));
        return SplitOutcome::Accepted;
    }

private:
    const FieldSelection m_selection;
};

}  // namespace

std::unique_ptr<CRecordBuilder> MakeWholeLineRecordBuilder(const RecordTask& task)
{
    if (!DetectedProcessorFeatures().wholeLineEncoder || task.separator.size() != 1 || task.mobileSize != 1)
        return nullptr;
    FieldSelection selection;
    if (!PlanFieldSelection(task.separator[0], task.positions, task.everyField, selection))
        return nullptr;
    return std::make_unique<CWholeLineRecordBuilder>(task, std::move(selection));
}

#else

// The whole-line encoder is built for x86 processors only; elsewhere such tasks take the run form.
std::unique_ptr<CRecordBuilder> MakeWholeLineRecordBuilder(const RecordTask&)
{
    return nullptr;
}

#endif

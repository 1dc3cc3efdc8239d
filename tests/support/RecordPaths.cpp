/*
 * Sends one line through the collector's string operations or through its record builder, and puts
 * either answer into a ReferenceResult. Both then have the form that ReferenceRecord returns, and
 * outcome, fields and record can be compared one by one.
 */
#include "support/RecordPaths.h"

#include <algorithm>
#include <stdexcept>

namespace testsupport {

ReferenceOutcome ToReference(SplitOutcome outcome)
{
    switch (outcome)
    {
    case SplitOutcome::Accepted:
        return ReferenceOutcome::Accepted;
    case SplitOutcome::Rejected:
        return ReferenceOutcome::Rejected;
    default:
        return ReferenceOutcome::Overrun;
    }
}

ReferenceTask ReferenceTaskOf(const LogTaskConfig& task)
{
    ReferenceTask reference;
    reference.separator = task.SpliteStringRule;
    reference.mobileSize = task.Mobilesize;
    reference.type = task.ReportDataTyPe;
    reference.index = task.Index;
    return reference;
}

ReferenceResult RunNamedOperations(CCollectTesselLog& collector, const std::string& line)
{
    ReferenceResult result;
    try
    {
        const bool accepted = collector.SplitLineToFields(line, result.fields);
        result.outcome = accepted ? ReferenceOutcome::Accepted : ReferenceOutcome::Rejected;
        if (accepted)
            result.record = collector.BuildReportRecord(result.fields);
    }
    catch (const std::out_of_range&)
    {
        // The exception may come after some fields were filled in; they are cleared because
        // ReferenceRecord returns none for an overrun either.
        result.outcome = ReferenceOutcome::Overrun;
        result.fields.clear();
    }
    return result;
}

ReferenceResult RunBuilderSplit(const CRecordBuilder& builder, const std::string& line, std::vector<FieldView>& views)
{
    ReferenceResult result;
    const SplitOutcome outcome = builder.SplitLine(line, views);
    result.outcome = ToReference(outcome);
    if (result.outcome == ReferenceOutcome::Overrun)
        return result;
    for (const FieldView& view : views)
    {
        std::string text(view.text);
        // The split leaves these quotes in the view and flags them, so they are taken out here:
        // a"b"c becomes abc. An unflagged view keeps its quotes.
        if (view.dropQuotes)
            text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
        result.fields.push_back(text);
    }
    // Built from the views, not from the cleaned copies, so that the builder handles the
    // dropQuotes flag itself.
    if (outcome == SplitOutcome::Accepted)
        builder.AppendReportRecord(views, result.record);
    return result;
}

}  // namespace testsupport

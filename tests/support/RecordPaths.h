#pragma once
#include <string>
#include <vector>

#include "collect/CollectTesselLog.h"
#include "support/RecordReference.h"

namespace testsupport {

// The module's answer for one split outcome, in the reference's terms (every outcome that
// builds no record counts as an overrun there).
ReferenceOutcome ToReference(SplitOutcome outcome);

// The reference's settings of a task as the module reads it from a policy.
ReferenceTask ReferenceTaskOf(const LogTaskConfig& task);

// The line through the module's named operations on whole strings: SplitLineToFields, and
// BuildReportRecord for an accepted line (an overrun leaves no fields).
ReferenceResult RunNamedOperations(CCollectTesselLog& collector, const std::string& line);

// The line through the task's record builder over views: SplitLine, the fields as the record
// takes them, and AppendReportRecord for an accepted line. `views` is scratch space, reused
// across calls as the collector reuses its own.
ReferenceResult RunBuilderSplit(const CRecordBuilder& builder, const std::string& line, std::vector<FieldView>& views);

}  // namespace testsupport

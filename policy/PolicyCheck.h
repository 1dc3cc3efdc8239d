#pragma once
#include <set>
#include <string>

#include "policy/LogTaskConfig.h"

// Decides whether a task read from a policy gets a collector, applying the rules in the order
// the policy callback applies them: an enabled task must pass CheckTaskConfig, and a task
// whose ReportDataTyPe is already in `acceptedTypes` (the record types of the tasks of the same
// policy accepted before it) is refused, enabled or not.
// Returns an empty text when the task is accepted, with `task` as CheckTaskConfig leaves it
// (FilePath with its final separator); otherwise the reason it is refused. The caller adds an
// accepted task's ReportDataTyPe to `acceptedTypes`.
std::string CheckPolicyTask(LogTaskConfig& task, const std::set<std::string>& acceptedTypes);

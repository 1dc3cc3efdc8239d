#include "policy/PolicyCheck.h"

#include "policy/TaskRules.h"

std::string CheckPolicyTask(LogTaskConfig& task, const std::set<std::string>& acceptedTypes)
{
    if (task.Enable)
    {
        std::string reason = CheckTaskConfig(task);
        if (!reason.empty())
            return reason;
    }
    // A second collector under the same record type would escape the next take-down.
    if (acceptedTypes.count(task.ReportDataTyPe) != 0)
        return "ReportDataTyPe repeats an earlier task of this policy";
    return "";
}

#include "policy/PolicyCheck.h"

#include <algorithm>

#include "policy/TaskRules.h"

namespace {

// True when one list of components starts with the other: the folders are one, or one lies in
// the other.
bool Overlap(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    const std::size_t common = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
}

}  // namespace

std::string CPolicyCheck::CheckElementIndex(unsigned index)
{
    if (index < kMaxTasksPerPolicy)
        return "";
    return "the policy holds more than " + std::to_string(kMaxTasksPerPolicy) + " tasks; only the first " +
           std::to_string(kMaxTasksPerPolicy) + " are used";
}

std::string CPolicyCheck::CheckTask(LogTaskConfig& task)
{
    LogTaskConfig checked = task;
    if (checked.Enable)
    {
        std::string reason = CheckTaskConfig(checked);
        if (!reason.empty())
            return reason;
    }
    // A second collector under the same record type would escape the next take-down.
    if (m_setReportTypes.count(checked.ReportDataTyPe) != 0)
        return "ReportDataTyPe repeats an earlier task of this policy";

    std::vector<std::string> components;
    std::string registryKey;
    if (checked.Enable)
    {
        // Each collector deletes what it has read from its data directory, and would read and
        // delete the other's copies too.
        components = FoldedPathComponents(checked.FilePath);
        for (const CDataDirectory& other : m_vecDataDirectories)
        {
            if (Overlap(components, other.components))
                return "FilePath is, holds or lies in the data directory of the task \"" + other.type + "\"";
        }
        // Two collectors on one key would overwrite each other's read position.
        registryKey = FoldedRegistryLocation(checked.RegistryLocation);
        const auto shared = m_mapRegistryKeys.find(registryKey);
        if (shared != m_mapRegistryKeys.end())
            return "RegistryLocation names the same key as the task \"" + shared->second + "\"";
    }

    m_setReportTypes.insert(checked.ReportDataTyPe);
    if (checked.Enable)
    {
        m_vecDataDirectories.push_back({std::move(components), checked.ReportDataTyPe});
        m_mapRegistryKeys.emplace(std::move(registryKey), checked.ReportDataTyPe);
    }
    task = std::move(checked);
    return "";
}

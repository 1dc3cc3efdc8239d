#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "policy/LogTaskConfig.h"

// The most elements of "Logs" one policy may use; the elements after them are refused. A
// thousand is far more than the products one machine runs. Each task is a thread that scans
// two directories every pass, and the next policy takes the tasks down one after the other,
// waiting up to 30 ms for each, so the cap also bounds a policy change to about half a minute
// and keeps a policy of a million tiny elements from taking every thread the system allows.
constexpr unsigned kMaxTasksPerPolicy = 1000;

// Decides, in array order, which tasks of one policy get a collector: the policy callback and
// harvex-policy both ask it, so that both refuse the same tasks for the same reasons.
class CPolicyCheck
{
public:
    // Why element `index` of "Logs" is refused whatever it holds (it lies beyond
    // kMaxTasksPerPolicy); empty when it may be used.
    static std::string CheckElementIndex(unsigned index);

    // Decides on the next task read from the policy. An enabled task must pass CheckTaskConfig,
    // and its data directory must neither be, hold nor lie in the data directory of an enabled
    // task accepted before it, nor its RegistryLocation name the same key as one; a task whose
    // ReportDataTyPe repeats one accepted before it is refused, enabled or not.
    // Returns an empty text when the task is accepted, with `task` as CheckTaskConfig leaves it
    // (FilePath with its final separator), and remembers it for the tasks after it; otherwise
    // the reason it is refused, naming the key.
    std::string CheckTask(LogTaskConfig& task);

private:
    struct CDataDirectory
    {
        std::vector<std::string> components;  // FoldedPathComponents
        std::string type;
    };

    std::set<std::string> m_setReportTypes;
    std::vector<CDataDirectory> m_vecDataDirectories;
    std::map<std::string, std::string> m_mapRegistryKeys;  // FoldedRegistryLocation -> record type
};

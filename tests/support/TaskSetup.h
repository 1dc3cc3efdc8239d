#pragma once
// The one way the tests build a collection task: as the module reads it (a LogTaskConfig) and
// as a policy carries it (the "content" of policy.json), both from the same few settings.
#include <chrono>
#include <string>
#include <vector>

#include "policy/LogTaskConfig.h"

namespace testsupport {

class CHostUnderTest;

// Long enough for several 6 s passes on a loaded machine.
constexpr std::chrono::seconds kDeliveryTimeout{60};

// One collection task, named after its product: log folder log/<fileName>, finished files
// <fileName>_NNNNNN.log, data directory \data\<fileName>\, key \<fileName>, the file being
// written "current.log", fields split at ",". Empty optional settings take those defaults.
struct TaskSetup
{
    std::string reportType;        // record type, e.g. "fwa"
    std::string fileName;          // e.g. "fwa"
    std::string tag;               // the product's line id tag, e.g. "A"
    std::string index = "0;3;19";  // a host test's must select field 0 first, so that records carry the id
    bool enabled = true;
    std::string filePath;          // empty: "\data\<fileName>\"
    std::string matchrule;         // empty: "<fileName>_*.log"
    std::string registryLocation;  // empty: "\<fileName>"
};

// A task whose record type and log folder are both `name`, its product tagging lines `tag`.
TaskSetup MakeTask(const std::string& name, const std::string& tag);
// A task of that record type over the product `fileName`, with that Index.
TaskSetup MakeTask(const std::string& reportType, const std::string& fileName, const std::string& tag,
                   const std::string& index);

// The task as the module holds it once read from a policy.
LogTaskConfig TaskConfig(const TaskSetup& setup);

// The "content" of a policy with one task per setup, as compact JSON.
std::string PolicyContent(const std::vector<TaskSetup>& tasks);

// Plain diagnostic log, the host started and the tasks' policy (id 1, version 1) dropped.
void StartCollecting(CHostUnderTest& host, const std::vector<TaskSetup>& tasks);

}  // namespace testsupport

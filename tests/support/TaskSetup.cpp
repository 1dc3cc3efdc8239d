/*
 * Turns a few test settings into the module's task, into policy JSON and into a started
 * collection. PolicyContent builds each task through TaskConfig, so both forms get the same
 * defaults, and StartCollecting drops that JSON on the host.
 */
#include "support/TaskSetup.h"

#include <json/json.h>

#include "support/HostUnderTest.h"

namespace testsupport {

// Leaves the default Index in place, whereas the longer form replaces it even with an empty one.
TaskSetup MakeTask(const std::string& name, const std::string& tag)
{
    TaskSetup setup;
    setup.reportType = name;
    setup.fileName = name;
    setup.tag = tag;
    return setup;
}

TaskSetup MakeTask(const std::string& reportType, const std::string& fileName, const std::string& tag,
                   const std::string& index)
{
    TaskSetup setup;
    setup.reportType = reportType;
    setup.fileName = fileName;
    setup.tag = tag;
    setup.index = index;
    return setup;
}

LogTaskConfig TaskConfig(const TaskSetup& setup)
{
    LogTaskConfig task;
    task.Enable = setup.enabled;
    task.ReportDataTyPe = setup.reportType;
    task.FileName = setup.fileName;
    // Each default derives from fileName alone: "fwa" gives the path "\data\fwa\", the key "\fwa"
    // and the rule "fwa_*.log".
    task.FilePath = setup.filePath.empty() ? "\\data\\" + setup.fileName + "\\" : setup.filePath;
    task.LogName = "current.log";
    task.Mobilesize = 1;
    task.RegistryLocation = setup.registryLocation.empty() ? "\\" + setup.fileName : setup.registryLocation;
    task.SpliteStringRule = ",";
    task.Index = setup.index;
    task.Matchrule = setup.matchrule.empty() ? setup.fileName + "_*.log" : setup.matchrule;
    return task;
}

std::string PolicyContent(const std::vector<TaskSetup>& tasks)
{
    // Typed as an array from the start, so that an empty task list is written as [] and not as
    // null.
    Json::Value logs(Json::arrayValue);
    for (const TaskSetup& setup : tasks)
    {
        const LogTaskConfig config = TaskConfig(setup);
        // A policy carries every member as text.
        Json::Value task;
        task["ReportDataTyPe"] = config.ReportDataTyPe;
        task["Enable"] = config.Enable ? "1" : "0";
        task["FileName"] = config.FileName;
        task["FilePath"] = config.FilePath;
        task["LogName"] = config.LogName;
        task["Mobilesize"] = std::to_string(config.Mobilesize);
        task["RegistryLocation"] = config.RegistryLocation;
        task["SpliteStringRule"] = config.SpliteStringRule;
        task["Index"] = config.Index;
        task["Matchrule"] = config.Matchrule;
        logs.append(task);
    }
    Json::Value content;
    content["Logs"] = logs;
    Json::StreamWriterBuilder writer;
    // Empty indentation keeps the whole document on one line.
    writer["indentation"] = "";
    return Json::writeString(writer, content);
}

void StartCollecting(CHostUnderTest& host, const std::vector<TaskSetup>& tasks)
{
    // Set before the start, so the value is already in place when the host comes up; the policy
    // follows once Start has returned.
    host.SetBaseKeyDWord("lenc", 0);
    host.Start();
    host.DropPolicy(1, 1, PolicyContent(tasks));
}

}  // namespace testsupport

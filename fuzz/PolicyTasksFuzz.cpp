// A policy text through the task reading and the refusal rules. Whatever the text, reading
// raises nothing but the documented Json::LogicError, and every task the rules let run has a
// data directory strictly inside the host directory and outside its "log" folder, plain file
// names, and a Mobilesize the split can advance by; a refused task is left as it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "policy/LogTaskConfig.h"
#include "policy/PolicyJson.h"
#include "policy/TaskRules.h"

namespace {

[[noreturn]] void Finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "FINDING: %s: [%s]\n", what, detail.c_str());
    std::abort();
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

bool HoldsNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Where host + FilePath leads, resolved the way the file system resolves it (every "\" and
// "/" a separator, "." stays, ".." goes up): the components below the host directory, or
// false when the path climbs above it.
bool ResolveBelowHost(const std::string& filePath, std::vector<std::string>& below)
{
    std::string component;
    const auto take = [&] {
        if (component == "..")
        {
            if (below.empty())
                return false;
            below.pop_back();
        }
        else if (!component.empty() && component != ".")
        {
            below.push_back(component);
        }
        component.clear();
        return true;
    };
    for (char c : filePath)
    {
        if (IsSeparator(c))
        {
            if (!take())
                return false;
        }
        else
        {
            component += c;
        }
    }
    return take();
}

bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && !HoldsNul(name) &&
           name.find_first_of("/\\") == std::string::npos;
}

bool SameTask(const LogTaskConfig& a, const LogTaskConfig& b)
{
    return a.Enable == b.Enable && a.FileName == b.FileName && a.FilePath == b.FilePath && a.LogName == b.LogName &&
           a.Mobilesize == b.Mobilesize && a.RegistryLocation == b.RegistryLocation &&
           a.ReportDataTyPe == b.ReportDataTyPe && a.SpliteStringRule == b.SpliteStringRule && a.Index == b.Index &&
           a.Matchrule == b.Matchrule;
}

void CheckOneTask(const LogTaskConfig& read)
{
    LogTaskConfig task = read;
    const std::string reason = CheckTaskConfig(task);
    if (!reason.empty())
    {
        if (!SameTask(task, read))
            Finding("a refused task was changed", reason);
        return;
    }

    const std::string& path = task.FilePath;
    if (path.empty() || !IsSeparator(path.front()) || !IsSeparator(path.back()))
        Finding("accepted FilePath does not begin and end with a separator", path);
    if (HoldsNul(path))
        Finding("accepted FilePath holds a NUL", path);
    std::vector<std::string> below;
    if (!ResolveBelowHost(path, below))
        Finding("accepted FilePath leaves the host directory", path);
    if (below.empty())
        Finding("accepted FilePath is the host directory itself", path);
    if (Lower(below.front()) == "log")
        Finding("accepted FilePath is or lies inside the log folder", path);
    if (!IsPlainName(task.FileName))
        Finding("accepted FileName is not one plain name", task.FileName);
    if (!IsPlainName(task.LogName))
        Finding("accepted LogName is not one plain name", task.LogName);
    if (HoldsNul(task.Matchrule) || task.Matchrule.find_first_of("/\\") != std::string::npos)
        Finding("accepted Matchrule holds a separator or a NUL", task.Matchrule);
    if (task.Mobilesize < 1)
        Finding("accepted Mobilesize below 1", std::to_string(task.Mobilesize));

    // Only the final separator may have been added; a second check changes nothing more.
    LogTaskConfig expected = read;
    expected.FilePath = path;
    if (!SameTask(task, expected) || (path != read.FilePath && path.substr(0, path.size() - 1) != read.FilePath))
        Finding("the check changed more than the final separator", read.FilePath + " -> " + path);
    LogTaskConfig again = task;
    if (!CheckTaskConfig(again).empty() || !SameTask(again, task))
        Finding("a second check does not accept the checked task as it is", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string content(reinterpret_cast<const char*>(data), size);
    unsigned expectedIndex = 0;
    try
    {
        ReadPolicyTasks(content, [&](unsigned index, const LogTaskConfig* task) {
            if (index != expectedIndex++)
                Finding("elements out of order", std::to_string(index));
            if (task != nullptr)
                CheckOneTask(*task);
        });
    }
    catch (const Json::LogicError&)
    {
        // A top level that is neither an object nor null; the callback handles it.
    }
    return 0;
}

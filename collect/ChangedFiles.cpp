// Which files a pass handles: the finished log files changed since the high-water mark, and the
// data-directory files written after a given time.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/String.h>

#include "CommonUtil/Log.h"
#include "collect/CollectTesselLog.h"
#include "collect/ExceptionLog.h"
#include "collect/NameList.h"
#include "platform/DirectorySearch.h"
#include "platform/FileSystem.h"

namespace {

// Passed-over names a collector remembers; past them one line says that more are not named.
constexpr std::size_t kPassedOverNamesKept = 1000;

// "since" of 0 or less asks for every entry.
bool IsNewer(std::int32_t time, std::int32_t since)
{
    return since <= 0 || time > since;
}

}  // namespace

void CCollectTesselLog::GetChangedFiles(std::vector<std::string>& list)
{
    try
    {
        m_objState.Refresh();
        const CopyMark& mark = m_objState.Values().mark;
        if (mark.unreadable)
            throw Poco::DataFormatException("value modified of key " + m_objState.KeyName() + " is not a number");
        GetLogDirFilesSince(list, mark.hasModified ? mark.modified : 0);
    }
    COLLECT_CATCH_AND_LOG("GetChangedFiles")
}

// The mark ("modified") is the highest coarse timestamp among the finished files handed on;
// the names handed on at that timestamp are kept beside it, since another file finished in the
// same second, after the search, is still new.
void CCollectTesselLog::GetLogDirFilesSince(std::vector<std::string>& list, std::int32_t since)
{
    std::vector<FoundFile> found;
    std::vector<PassedOverEntry> passedOver;
    const bool foundAny = SearchDirectory(LogDirectory(), m_strMatchRule, found, &passedOver);
    for (const PassedOverEntry& entry : passedOver)
        PassOverLogEntry(entry.name, entry.kind);
    if (foundAny)
    {
        m_objState.Refresh();
        CopyMark mark = m_objState.Values().mark;
        // A key written before the names were kept treats every file of the mark's second as
        // handed on.
        const bool namesKept = since > 0 && mark.namesKept;
        std::set<std::string> handedAtMark;
        if (namesKept)
            handedAtMark.insert(mark.namesAtMark.begin(), mark.namesAtMark.end());
        std::int32_t newMark = since;
        std::vector<std::pair<std::int32_t, std::string>> handed;
        for (const FoundFile& entry : found)
        {
            // The file being written is never handed on.
            if (Poco::icompare(entry.name, m_strLogName) == 0)
                continue;
            const std::int32_t time = CoarseTimestamp(entry.lastWriteUtc);
            if (!IsNewer(time, since) &&
                !(time == since && namesKept && handedAtMark.count(entry.name) == 0))
                continue;
            list.push_back(entry.name);
            handed.emplace_back(time, entry.name);
            if (time > newMark)
                newMark = time;
        }
        std::set<std::string> atNewMark;
        if (newMark == since)
            atNewMark = handedAtMark;
        for (const auto& timeAndName : handed)
        {
            if (timeAndName.first == newMark)
                atNewMark.insert(timeAndName.second);
        }
        // The names go into the copies still owed in the same save that moves the mark past
        // them: a process that ends before the copies are made hands them on again at the next
        // start.
        for (const auto& timeAndName : handed)
        {
            if (std::find(mark.pending.begin(), mark.pending.end(), timeAndName.second) == mark.pending.end())
                mark.pending.push_back(timeAndName.second);
        }
        mark.hasModified = true;
        mark.modified = newMark;
        mark.namesKept = true;
        mark.namesAtMark.assign(atNewMark.begin(), atNewMark.end());
        m_objState.SaveMark(mark);
    }
    std::sort(list.begin(), list.end());
}

void CCollectTesselLog::GetDataDirFilesSince(std::vector<std::string>& list, std::int32_t since)
{
    std::vector<FoundFile> found;
    if (!SearchDirectory(DataDirectory(), "*", found))
        return;
    // One name per timestamp: the first the search returns.
    std::map<std::int32_t, std::string> byTime;
    for (const FoundFile& entry : found)
    {
        const std::int32_t time = CoarseTimestamp(entry.lastWriteUtc);
        if (IsNewer(time, since))
            byTime.emplace(time, entry.name);
    }
    for (const auto& timeAndName : byTime)
        list.push_back(timeAndName.second);
}

bool CCollectTesselLog::IsRegularLogEntry(const std::string& name)
{
    const EntryKind kind = GetEntryKind(LogDirectory() + name);
    if (kind == EntryKind::RegularFile)
        return true;
    if (kind != EntryKind::Missing)
        PassOverLogEntry(name, kind);
    return false;
}

void CCollectTesselLog::PassOverLogEntry(const std::string& name, EntryKind kind)
{
    if (m_setPassedOverNames.count(name) != 0 || m_bPassedOverNamesFull)
        return;
    if (m_setPassedOverNames.size() >= kPassedOverNamesKept)
    {
        m_bPassedOverNamesFull = true;
        LogLine("PassOverLogEntry",
                "more entries that are not regular files are neither copied nor read in " + LogDirectory() +
                    "; they are no longer named one by one",
                LOG_LEVEL_WARN);
        return;
    }
    m_setPassedOverNames.insert(name);
    LogLine("PassOverLogEntry",
            std::string("neither copied nor read, ") + DescribeEntryKind(kind) + " and not a regular file: " +
                LogDirectory() + name,
            LOG_LEVEL_WARN);
}

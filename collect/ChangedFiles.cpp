// Which files a pass handles: the finished log files changed since the high-water mark, and the
// data-directory files written after a given time.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <Poco/String.h>

#include "CommonUtil/Log.h"
#include "collect/CollectTesselLog.h"
#include "collect/ExceptionLog.h"
#include "collect/NameList.h"
#include "platform/DirectorySearch.h"
#include "platform/FileSystem.h"
#include "platform/RegistryKey.h"

namespace {

// Highest coarse timestamp among the finished log files already handed on.
const char* const VALUE_MODIFIED = "modified";

// The names handed on whose timestamp equals the mark: another file finished in that same
// second, after the search, is still new.
const char* const VALUE_MODIFIED_NAMES = "modifiednames";
// Passed-over names a collector remembers; past them one line says that more are not named.
constexpr std::size_t PASSED_OVER_NAMES_KEPT = 1000;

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
        std::int32_t since = 0;
        {
            // Let go of the read-only key before the search writes the mark.
            RegistryKey key(RegistryKeyName(), true);
            if (key.exists(VALUE_MODIFIED))
                since = key.getInt(VALUE_MODIFIED);
        }
        GetLogDirFilesSince(list, since);
    }
    COLLECT_CATCH_AND_LOG("GetChangedFiles")
}

void CCollectTesselLog::GetLogDirFilesSince(std::vector<std::string>& list, std::int32_t since)
{
    std::vector<FoundFile> found;
    std::vector<PassedOverEntry> passedOver;
    const bool foundAny = SearchDirectory(LogDirectory(), m_strMatchRule, found, &passedOver);
    for (const PassedOverEntry& entry : passedOver)
        PassOverLogEntry(entry.name, entry.kind);
    if (foundAny)
    {
        // A key written before the names were kept treats every file of the mark's second as
        // handed on.
        bool namesKept = false;
        std::set<std::string> handedAtMark;
        if (since > 0)
        {
            RegistryKey key(RegistryKeyName(), true);
            if (key.exists(VALUE_MODIFIED_NAMES))
            {
                namesKept = true;
                for (const std::string& name : SplitNameList(key.getString(VALUE_MODIFIED_NAMES)))
                    handedAtMark.insert(name);
            }
        }
        std::int32_t mark = since;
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
            if (time > mark)
                mark = time;
        }
        std::set<std::string> atNewMark;
        if (mark == since)
            atNewMark = handedAtMark;
        for (const auto& timeAndName : handed)
        {
            if (timeAndName.first == mark)
                atNewMark.insert(timeAndName.second);
        }
        // Before the sort: when the mark cannot be written, the names come back in the search's
        // order and the same files are found again next pass.
        RegistryKey key(RegistryKeyName(), false);
        // The names go into the copies still owed before the mark passes them: a process
        // that ends before the copies are made hands them on again at the next start.
        if (!handed.empty())
        {
            std::vector<std::string> owed;
            if (key.exists(PENDING_COPIES_VALUE))
                owed = SplitNameList(key.getString(PENDING_COPIES_VALUE));
            for (const auto& timeAndName : handed)
            {
                if (std::find(owed.begin(), owed.end(), timeAndName.second) == owed.end())
                    owed.push_back(timeAndName.second);
            }
            key.setString(PENDING_COPIES_VALUE, JoinNameList(owed));
        }
        key.setInt(VALUE_MODIFIED, mark);
        key.setString(VALUE_MODIFIED_NAMES, JoinNameList(atNewMark));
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
    if (m_setPassedOverNames.size() >= PASSED_OVER_NAMES_KEPT)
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

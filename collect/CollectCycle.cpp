// The collection cycle: the catch-up at start, then a pass and a wait, until a stop.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/String.h>

#include "CommonUtil/Log.h"
#include "CommonUtil/PathHelpers.h"
#include "collect/CollectTesselLog.h"
#include "collect/ExceptionLog.h"
#include "collect/TaskLocation.h"
#include "collect/TailHash.h"
#include "platform/DirectorySearch.h"
#include "platform/FileSystem.h"
#include "platform/NativePath.h"
#include "platform/ReadOnlyFile.h"

namespace {

void LogPocoFailure(const char* head, const Poco::Exception& error)
{
    LogLine("ReadDataFunc", std::string(head) + error.what() + ", " + error.message(), LOG_LEVEL_ERROR);
}

const char* HoldText(HoldReason reason)
{
    switch (reason)
    {
    case HoldReason::WriteRefused:
        return "write refused";
    case HoldReason::RotatedFileAwaited:
        return "waiting for the rotated file";
    case HoldReason::None:
        break;
    }
    return "";
}

}  // namespace

void CCollectTesselLog::ReadDataFunc()
{
    // A failure costs the rest of one pass, never the thread: it ends only when told to stop.
    for (;;)
    {
        try
        {
            CollectPass();
        }
        catch (const Poco::Exception& error)
        {
            LogPocoFailure("read data error ", error);
        }
        catch (const std::exception& error)
        {
            LogLine("ReadDataFunc", std::string("read data error ") + error.what(), LOG_LEVEL_ERROR);
        }
        catch (...)
        {
            LogLine("ReadDataFunc", "read data error (unknown exception)", LOG_LEVEL_ERROR);
        }
        if (m_hStopEvent.tryWait(m_nPassIntervalMs))
            return;
    }
}

bool CCollectTesselLog::CatchUpDataDir()
{
    const std::string dataDirectory = DataDirectory();
    if (!IsDirectory(dataDirectory))
    {
        CreateDirectories(dataDirectory);
        m_bCaughtUp = true;
        return true;
    }
    RemovePartialCopies(dataDirectory);
    m_bCaughtUp = DrainDataDir();
    return m_bCaughtUp;
}

std::vector<std::string> CCollectTesselLog::OwnDataFiles(const std::string& dataDirectory)
{
    std::vector<std::string> names = ListRegularFiles(dataDirectory);
    // Only copies of the product's finished files are read and deleted here; anything else
    // is not this task's to upload or remove.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& name) {
                                   if (WildcardMatch(m_strMatchRule, name))
                                       return false;
                                   if (m_setForeignReported.insert(name).second)
                                       LogLine("ReadDataFunc",
                                               "file in the data directory that is no copy of this task's is "
                                               "left alone: " + dataDirectory + name,
                                               LOG_LEVEL_WARN);
                                   return true;
                               }),
                names.end());
    std::sort(names.begin(), names.end());
    return names;
}

std::string CCollectTesselLog::FindContinuation(const std::vector<std::string>& names, const std::string& skipped,
                                                const WritingCursor& writing)
{
    const std::string dataDirectory = DataDirectory();
    const LegacyFingerprint& legacy = m_objState.Values().legacy;
    if (writing.earlierKey && !legacy.present)
    {
        // A key of an earlier version without a fingerprint: the first data file written
        // after the read.
        std::vector<std::string> changed;
        GetDataDirFilesSince(changed, writing.readTime);
        for (const std::string& name : changed)
        {
            if (name != skipped && std::find(names.begin(), names.end(), name) != names.end())
                return name;
        }
        return "";
    }
    std::string found;
    std::int32_t foundTime = 0;
    for (const std::string& name : names)
    {
        if (name == skipped)
            continue;
        CReadOnlyFile file;
        CReadOnlyFile::Status status;
        if (!file.Open(dataDirectory + name) || !file.GetStatus(status))
            continue;
        if (writing.earlierKey)
        {
            const std::int32_t time = CoarseTimestamp(status.lastWriteUtc);
            if (time < writing.readTime || status.size < writing.position ||
                TailHashAt(file, writing.position) != legacy.tailHash)
                continue;
            if (found.empty() || time < foundTime)
            {
                found = name;
                foundTime = time;
            }
        }
        else if (MatchesAt(file, status.size, writing.fingerprint, writing.position))
        {
            return name;
        }
    }
    return found;
}

bool CCollectTesselLog::FinishedFileAwaitsCopy()
{
    std::vector<FoundFile> found;
    if (!SearchDirectory(LogDirectory(), m_strMatchRule, found))
        return false;
    const CopyMark& mark = m_objState.Values().mark;
    for (const FoundFile& entry : found)
    {
        if (Poco::icompare(entry.name, m_strLogName) == 0)
            continue;
        // A copy still owed, or a file the mark has not passed: the next pass copies it.
        const std::int32_t time = CoarseTimestamp(entry.lastWriteUtc);
        const bool owed = std::find(mark.pending.begin(), mark.pending.end(), entry.name) != mark.pending.end();
        const bool pastMark = !mark.hasModified || time > mark.modified ||
                              (time == mark.modified && mark.namesKept &&
                               std::find(mark.namesAtMark.begin(), mark.namesAtMark.end(), entry.name) ==
                                   mark.namesAtMark.end());
        if (owed || pastMark)
            return true;
    }
    return false;
}

bool CCollectTesselLog::DrainDataDir()
{
    const std::string dataDirectory = DataDirectory();
    if (!IsDirectory(dataDirectory))
        return true;
    const std::vector<std::string> names = OwnDataFiles(dataDirectory);
    if (names.empty())
        return true;

    // The data file whose read was cut short (by a stop, a refusal or a failure) goes on from
    // the last cursor, when it is still the file the cursor was saved on.
    std::string resumed;
    std::uint64_t resumedAt = 0;
    m_objState.Refresh();
    const LastCursor cursor = m_objState.Values().cursor;
    if (cursor.present && Poco::icompare(cursor.name, m_strLogName) != 0)
    {
        for (const std::string& name : names)
        {
            if (Poco::icompare(name, cursor.name) != 0)
                continue;
            if (cursor.hasHead)
            {
                CReadOnlyFile file;
                CReadOnlyFile::Status status;
                ContentHash head;
                if (file.Open(dataDirectory + name) && file.GetStatus(status) && status.size >= cursor.position &&
                    HeadHashOfLength(file, cursor.head.length, head) && head == cursor.head)
                    resumed = name;
            }
            else if (name == names.front())
            {
                // A cursor saved without a head is trusted on the first file only.
                resumed = name;
            }
            break;
        }
        resumedAt = cursor.position;
    }
    // The rotated copy of the file being written goes on from the writing cursor.
    std::string continued;
    const WritingCursor writing = FindWritingCursor();
    if (writing.present && writing.position > 0 && writing.readTimeKnown)
        continued = FindContinuation(names, resumed, writing);

    for (const std::string& name : names)
    {
        if (StopRequested())
            return false;
        std::uint64_t position = 0;
        if (name == resumed)
            position = resumedAt;
        else if (name == continued)
            position = writing.position;
        if (ReadDataDirFile(name, position) != ReadEnd::Finished)
            return false;
    }
    return true;
}

void CCollectTesselLog::CollectPass()
{
    m_ePassHold = HoldReason::None;
    struct HoldAtEnd
    {
        CCollectTesselLog& collector;
        std::chrono::steady_clock::time_point start;
        ~HoldAtEnd()
        {
            collector.UpdateHold(collector.m_ePassHold);
            collector.PublishMetrics(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    } holdAtEnd{*this, std::chrono::steady_clock::now()};

    m_nPassWritingUnread = kUnknownBytes;
    m_bPassDrained = false;
    ReachPhase(PassPhase::BeforeCopy);
    m_objState.Refresh();
    // Files left by an earlier run come first; until they could be read nothing newer is.
    if (!m_bCaughtUp && !CatchUpDataDir())
        return;
    MoveLogFileToDataDir();
    ReachPhase(PassPhase::AfterCopy);
    // The file being written waits while an older file is not read to its end: its lines
    // come after that file's.
    if (!DrainDataDir())
        return;
    m_bPassDrained = true;
    if (StopRequested())
        return;
    ReachPhase(PassPhase::BeforeWritingFile);
    ReadCurrentWritingFile();
}

void CCollectTesselLog::UpdateHold(HoldReason reason)
{
    const bool storeFailing = m_objState.Failing();
    const HoldReason before = m_eHeld;
    if (reason != HoldReason::None)
        ++m_nHeldPasses;
    if (reason != before)
    {
        if (reason == HoldReason::WriteRefused)
            LogLine("ReadDataFunc",
                    "the channel refuses records: task " + m_strReportDataType +
                        " is held back at the first line not delivered, tried again every pass",
                    LOG_LEVEL_WARN);
        else if (before == HoldReason::WriteRefused)
            LogLine("ReadDataFunc",
                    "the channel accepts records again: task " + m_strReportDataType + " delivers after " +
                        std::to_string(m_nHeldPasses) + " passes held back",
                    LOG_LEVEL_INFO);
        if (reason == HoldReason::None)
            m_nHeldPasses = 0;
        m_nHeldSince = reason == HoldReason::None ? 0 : static_cast<std::int64_t>(std::time(nullptr));
        m_eHeld = reason;
    }
    if (reason == before && storeFailing == m_bStoreFailingShown && m_bHoldFileCurrent)
        return;
    m_bStoreFailingShown = storeFailing;

    // harvex-status reads what holds the task back from here: the store may be what fails. A
    // write that fails (a full disk) is tried again at the next pass.
    m_bHoldFileCurrent = false;
    try
    {
        const std::string path = TaskHoldFile(GetHostDirectory(), m_strReportDataType);
        if (reason == HoldReason::None && !storeFailing)
        {
            if (PathExists(path))
                RemoveFile(path);
            m_bHoldFileCurrent = true;
            return;
        }
        CreateDirectories(path.substr(0, path.rfind('\\') + 1));
        std::string text;
        if (reason != HoldReason::None)
            text += std::string(HoldText(reason)) + "\t" + std::to_string(m_nHeldSince) + "\n";
        if (storeFailing)
            text += "store failing\t" + std::to_string(m_objState.FailingSince()) + "\n";
        const std::string partial = NativePath(path + kPartialCopySuffix);
        {
            Poco::FileOutputStream out(partial);
            out << text;
            out.close();
            if (!out.good())
                throw Poco::WriteFileException(partial);
        }
        Poco::File(partial).renameTo(NativePath(path));
        m_bHoldFileCurrent = true;
    }
    COLLECT_CATCH_AND_LOG("ReadDataFunc")
}

void CCollectTesselLog::PublishMetrics(double passSeconds)
{
    // Runs at the end of a pass that may have been cut short by a failure: it must not throw.
    try
    {
        ++m_objMetrics.passes;
        m_objMetrics.lastPassTime = static_cast<std::int64_t>(std::time(nullptr));
        m_objMetrics.lastPassSeconds = passSeconds;
        m_objMetrics.heldReason = HoldText(m_eHeld);
        m_objMetrics.heldSince = m_eHeld == HoldReason::None ? 0 : m_nHeldSince;

        // Once a pass, not per line, and only what the pass did not learn itself: a few calls
        // per file left.
        std::uint64_t unread = 0;
        std::uint64_t waiting = 0;
        const TaskStateValues& values = m_objState.Values();
        const std::string dataDirectory = DataDirectory();
        if (!m_bPassDrained && IsDirectory(dataDirectory))
        {
            for (const std::string& name : ListRegularFiles(dataDirectory))
            {
                if (!WildcardMatch(m_strMatchRule, name))
                    continue;
                CReadOnlyFile file;
                CReadOnlyFile::Status status;
                if (!file.Open(dataDirectory + name) || !file.GetStatus(status))
                    continue;
                ++waiting;
                std::uint64_t done = 0;
                if (values.cursor.present && values.cursor.name == name && values.cursor.position <= status.size)
                    done = values.cursor.position;
                unread += status.size - done;
            }
        }
        waiting += values.mark.pending.size();
        CReadOnlyFile writing;
        CReadOnlyFile::Status status;
        if (m_nPassWritingUnread != kUnknownBytes)
        {
            unread += m_nPassWritingUnread;
        }
        else if (IsRegularLogEntry(m_strLogName) && writing.Open(LogDirectory() + m_strLogName) &&
                 writing.GetStatus(status))
        {
            std::uint64_t done = 0;
            if (values.writing.present && values.writing.position <= status.size)
                done = values.writing.position;
            unread += status.size - done;
        }
        m_objMetrics.bytesUnread = unread;
        m_objMetrics.filesWaiting = waiting;
        CTaskMetricsBoard::Instance().Publish(this, m_strReportDataType, m_objMetrics);
    }
    COLLECT_CATCH_AND_LOG("ReadDataFunc")
}

// The read cursor of a task: where reading stopped, kept in memory and in the task's registry
// key so that a restart or a new policy for the same task goes on from there.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include <Poco/DateTime.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include "collect/CollectTesselLog.h"
#include "collect/ExceptionLog.h"
#include "collect/WritingFileRule.h"
#include "platform/ReadOnlyFile.h"

namespace {

bool SameNameIgnoringAsciiCase(const std::string& left, const std::string& right)
{
    return Poco::icompare(left, right) == 0;
}

}  // namespace

std::int32_t CoarseTimestamp(std::int64_t lastWriteUtc)
{
    // The calendar conversion overflows far outside these years (1601 to 9999); no real file
    // time lies there, so such times are held at the nearest end.
    const std::int64_t earliest = -11644473600;  // 1601-01-01 00:00:00
    const std::int64_t latest = 253402300799;    // 9999-12-31 23:59:59
    const std::int64_t utc = std::clamp(lastWriteUtc, earliest, latest);
    // Not through time_t: it is 32 bits wide on some systems (32-bit Windows), which would fold
    // every time past 2038 or before 1901 onto another date.
    const Poco::DateTime time(Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(utc) * Poco::Timestamp::resolution()));
    // Unsigned arithmetic gives the two's-complement wrap-around without signed overflow.
    const std::uint32_t value = static_cast<std::uint32_t>(time.year() - 1601) * 31536000u
                                + static_cast<std::uint32_t>(time.month()) * 2592000u
                                + static_cast<std::uint32_t>(time.day()) * 86400u
                                + static_cast<std::uint32_t>(time.hour()) * 3600u
                                + static_cast<std::uint32_t>(time.minute()) * 60u
                                + static_cast<std::uint32_t>(time.second());
    return static_cast<std::int32_t>(value);
}

// Each save is one transaction of the store: a crash between its values cannot leave a name
// with the position of another file.
void CCollectTesselLog::SaveFileAndCursor(const std::string& name, std::uint64_t position)
{
    try
    {
        m_objState.Refresh();
        m_objState.SaveCursor(name, position, nullptr);
    }
    COLLECT_CATCH_AND_LOG("SaveFileAndCursor")
}

void CCollectTesselLog::SaveFileAndCursor(const std::string& name, std::uint64_t position, std::int32_t readTime)
{
    try
    {
        m_objState.Refresh();
        m_objState.SaveCursorWithTime(name, position, readTime);
    }
    COLLECT_CATCH_AND_LOG("SaveFileAndCursor")
}

bool CCollectTesselLog::FindFileAndCursor(std::string& name, std::uint64_t& position)
{
    try
    {
        m_objState.Refresh();
        const LastCursor& cursor = m_objState.Values().cursor;
        if (!cursor.present)
            return false;
        const std::string path = SameNameIgnoringAsciiCase(cursor.name, m_strLogName) ? LogDirectory() + cursor.name
                                                                                      : DataDirectory() + cursor.name;
        CReadOnlyFile file;
        if (!file.Open(path))
            return false;
        name = cursor.name;
        position = cursor.position;
        return true;
    }
    COLLECT_CATCH_AND_LOG("FindFileAndCursor")
    return false;
}

bool CCollectTesselLog::FindFileAndCursor(std::string& name, std::uint64_t& position, std::int32_t& readTime)
{
    try
    {
        m_objState.Refresh();
        const LastCursor& cursor = m_objState.Values().cursor;
        if (!cursor.present || !cursor.hasReadTime || !SameNameIgnoringAsciiCase(cursor.name, m_strLogName))
            return false;
        name = cursor.name;
        position = cursor.position;
        readTime = cursor.readTime;
        return true;
    }
    COLLECT_CATCH_AND_LOG("FindFileAndCursor")
    return false;
}

WritingCursor CCollectTesselLog::FindWritingCursor()
{
    m_objState.Refresh();
    return WritingCursorOf(m_objState.Values(), m_strLogName);
}

// The read cursor of a task: where reading stopped, kept in the task's registry key so that a
// restart or a new policy for the same task goes on from there.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include <Poco/DateTime.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include "CommonUtil/PathHelpers.h"
#include "collect/CollectTesselLog.h"
#include "collect/ExceptionLog.h"
#include "platform/ReadOnlyFile.h"
#include "platform/RegistryKey.h"

namespace {

const char* const VALUE_FILENAME = "filename";
const char* const VALUE_POS = "pos";
// Keys written before positions grew past 32 bits lack it; they read as high word 0.
const char* const VALUE_POS_HIGH = "poshigh";
const char* const VALUE_READTIME = "readtime";
const char* const VALUE_FILE_ID = "fileid";
const char* const VALUE_FINGERPRINT_HASH = "fphash";

// Registry numbers are signed 32-bit; unsigned halves travel as their bit pattern.
int ToDWordBits(std::uint32_t value)
{
    return static_cast<int>(value);
}

std::uint32_t FromDWordBits(int value)
{
    return static_cast<std::uint32_t>(value);
}

void WritePosition(RegistryKey& key, std::uint64_t position)
{
    key.setInt(VALUE_POS, ToDWordBits(static_cast<std::uint32_t>(position)));
    key.setInt(VALUE_POS_HIGH, ToDWordBits(static_cast<std::uint32_t>(position >> 32)));
}

// The low word zero-extends, so "pos" 0xFFFFFFFF is 4294967295, not -1.
std::uint64_t ReadPosition(RegistryKey& key)
{
    std::uint64_t position = FromDWordBits(key.getInt(VALUE_POS));
    if (key.exists(VALUE_POS_HIGH))
        position |= static_cast<std::uint64_t>(FromDWordBits(key.getInt(VALUE_POS_HIGH))) << 32;
    return position;
}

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
    const Poco::DateTime time(Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(utc)));
    // Unsigned arithmetic gives the two's-complement wrap-around without signed overflow.
    const std::uint32_t value = static_cast<std::uint32_t>(time.year() - 1601) * 31536000u
                                + static_cast<std::uint32_t>(time.month()) * 2592000u
                                + static_cast<std::uint32_t>(time.day()) * 86400u
                                + static_cast<std::uint32_t>(time.hour()) * 3600u
                                + static_cast<std::uint32_t>(time.minute()) * 60u
                                + static_cast<std::uint32_t>(time.second());
    return static_cast<std::int32_t>(value);
}

void CCollectTesselLog::SaveFileAndCursor(const std::string& name, std::uint64_t position)
{
    try
    {
        RegistryKey key(RegistryKeyName(), false);
        key.setString(VALUE_FILENAME, name);
        WritePosition(key, position);
    }
    COLLECT_CATCH_AND_LOG("SaveFileAndCursor")
}

void CCollectTesselLog::SaveFileAndCursor(const std::string& name, std::uint64_t position, std::int32_t readTime,
                                          const CursorFingerprint* fingerprint)
{
    try
    {
        RegistryKey key(RegistryKeyName(), false);
        key.setString(VALUE_FILENAME, name);
        WritePosition(key, position);
        key.setInt(VALUE_READTIME, readTime);
        if (fingerprint != nullptr)
        {
            key.setString(VALUE_FILE_ID, fingerprint->identity);
            key.setInt(VALUE_FINGERPRINT_HASH, ToDWordBits(fingerprint->tailHash));
        }
        else
        {
            // A fingerprint of an earlier file would no longer match and force a needless re-read.
            key.deleteValue(VALUE_FILE_ID);
            key.deleteValue(VALUE_FINGERPRINT_HASH);
        }
    }
    COLLECT_CATCH_AND_LOG("SaveFileAndCursor")
}

bool CCollectTesselLog::FindFileAndCursor(std::string& name, std::uint64_t& position)
{
    try
    {
        RegistryKey key(RegistryKeyName(), true);
        if (!key.exists(VALUE_FILENAME) || !key.exists(VALUE_POS))
            return false;
        const std::string storedName = key.getString(VALUE_FILENAME);
        const std::uint64_t storedPosition = ReadPosition(key);

        const std::string path = SameNameIgnoringAsciiCase(storedName, m_strLogName)
                                     ? LogDirectory() + storedName
                                     : DataDirectory() + storedName;
        CReadOnlyFile file;
        if (!file.Open(path))
            return false;
        name = storedName;
        position = storedPosition;
        return true;
    }
    COLLECT_CATCH_AND_LOG("FindFileAndCursor")
    return false;
}

bool CCollectTesselLog::FindFileAndCursor(std::string& name, std::uint64_t& position, std::int32_t& readTime)
{
    try
    {
        RegistryKey key(RegistryKeyName(), true);
        if (!key.exists(VALUE_FILENAME) || !key.exists(VALUE_POS) || !key.exists(VALUE_READTIME))
            return false;
        const std::string storedName = key.getString(VALUE_FILENAME);
        const std::uint64_t storedPosition = ReadPosition(key);
        if (!SameNameIgnoringAsciiCase(storedName, m_strLogName))
            return false;
        const std::int32_t storedReadTime = key.getInt(VALUE_READTIME);
        name = storedName;
        position = storedPosition;
        readTime = storedReadTime;
        return true;
    }
    COLLECT_CATCH_AND_LOG("FindFileAndCursor")
    return false;
}

bool CCollectTesselLog::FindCursorFingerprint(CursorFingerprint& fingerprint)
{
    try
    {
        RegistryKey key(RegistryKeyName(), true);
        if (!key.exists(VALUE_FILE_ID) || !key.exists(VALUE_FINGERPRINT_HASH))
            return false;
        CursorFingerprint stored;
        stored.identity = key.getString(VALUE_FILE_ID);
        stored.tailHash = FromDWordBits(key.getInt(VALUE_FINGERPRINT_HASH));
        fingerprint = stored;
        return true;
    }
    COLLECT_CATCH_AND_LOG("FindCursorFingerprint")
    return false;
}

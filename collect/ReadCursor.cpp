// The read cursor of a task: where reading stopped, kept in the task's registry key so that a
// restart or a new policy for the same task goes on from there.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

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

RegistryKey::Value StringValue(const char* name, const std::string& text)
{
    RegistryKey::Value value;
    value.name = name;
    value.type = RegistryKey::ValueType::String;
    value.text = text;
    return value;
}

RegistryKey::Value NumberValue(const char* name, int number)
{
    RegistryKey::Value value;
    value.name = name;
    value.type = RegistryKey::ValueType::DWord;
    value.number = number;
    return value;
}

// The name and both halves of the position, as one save writes them.
std::vector<RegistryKey::Value> CursorValues(const std::string& name, std::uint64_t position)
{
    return {StringValue(VALUE_FILENAME, name),
            NumberValue(VALUE_POS, ToDWordBits(static_cast<std::uint32_t>(position))),
            NumberValue(VALUE_POS_HIGH, ToDWordBits(static_cast<std::uint32_t>(position >> 32)))};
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

// The cursor's values, read from the store in one access. A value counts as found only when
// it is there with the type the cursor gives it; for a key where one that is needed is not,
// the finders read value by value instead, so that such a key is judged and logged as always.
struct CursorSnapshot
{
    bool hasName = false, hasPos = false, hasPosHigh = false, hasReadTime = false, hasFileId = false, hasHash = false;
    std::string name, fileId;
    int pos = 0, posHigh = 0, readTime = 0, hash = 0;

    explicit CursorSnapshot(RegistryKey& key)
    {
        for (RegistryKey::Value& value : key.values())
        {
            const bool text = value.type == RegistryKey::ValueType::String;
            const auto is = [&](const char* name) { return Poco::icompare(value.name, std::string(name)) == 0; };
            if (is(VALUE_FILENAME))
                Take(text, hasName, name, value.text);
            else if (is(VALUE_FILE_ID))
                Take(text, hasFileId, fileId, value.text);
            else if (is(VALUE_POS))
                Take(!text, hasPos, pos, value.number);
            else if (is(VALUE_POS_HIGH))
                Take(!text, hasPosHigh, posHigh, value.number);
            else if (is(VALUE_READTIME))
                Take(!text, hasReadTime, readTime, value.number);
            else if (is(VALUE_FINGERPRINT_HASH))
                Take(!text, hasHash, hash, value.number);
        }
    }
    std::uint64_t Position() const
    {
        return FromDWordBits(pos) | static_cast<std::uint64_t>(FromDWordBits(posHigh)) << 32;
    }

private:
    template <typename T>
    static void Take(bool typed, bool& found, T& slot, const T& value)
    {
        found = typed;
        if (typed)
            slot = value;
    }
};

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

// Each save is one transaction of the store: a crash between its values cannot leave a name
// with the position of another file, and the save costs one commit, not one per value.
void CCollectTesselLog::SaveFileAndCursor(const std::string& name, std::uint64_t position)
{
    try
    {
        RegistryKey key(RegistryKeyName(), false);
        key.writeValues(CursorValues(name, position));
    }
    COLLECT_CATCH_AND_LOG("SaveFileAndCursor")
}

void CCollectTesselLog::SaveFileAndCursor(const std::string& name, std::uint64_t position, std::int32_t readTime,
                                          const CursorFingerprint* fingerprint)
{
    try
    {
        RegistryKey key(RegistryKeyName(), false);
        std::vector<RegistryKey::Value> values = CursorValues(name, position);
        values.push_back(NumberValue(VALUE_READTIME, readTime));
        std::vector<std::string> removed;
        if (fingerprint != nullptr)
        {
            values.push_back(StringValue(VALUE_FILE_ID, fingerprint->identity));
            values.push_back(NumberValue(VALUE_FINGERPRINT_HASH, ToDWordBits(fingerprint->tailHash)));
        }
        else
        {
            // A fingerprint of an earlier file would no longer match and force a needless re-read.
            removed = {VALUE_FILE_ID, VALUE_FINGERPRINT_HASH};
        }
        key.writeValues(values, removed);
    }
    COLLECT_CATCH_AND_LOG("SaveFileAndCursor")
}

bool CCollectTesselLog::FindFileAndCursor(std::string& name, std::uint64_t& position)
{
    try
    {
        RegistryKey key(RegistryKeyName(), true);
        const CursorSnapshot snapshot(key);
        std::string storedName;
        std::uint64_t storedPosition = 0;
        if (snapshot.hasName && snapshot.hasPos && snapshot.hasPosHigh)
        {
            storedName = snapshot.name;
            storedPosition = snapshot.Position();
        }
        else
        {
            if (!key.exists(VALUE_FILENAME) || !key.exists(VALUE_POS))
                return false;
            storedName = key.getString(VALUE_FILENAME);
            storedPosition = ReadPosition(key);
        }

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
        const CursorSnapshot snapshot(key);
        if (snapshot.hasName && snapshot.hasPos && snapshot.hasPosHigh && snapshot.hasReadTime)
        {
            if (!SameNameIgnoringAsciiCase(snapshot.name, m_strLogName))
                return false;
            name = snapshot.name;
            position = snapshot.Position();
            readTime = snapshot.readTime;
            return true;
        }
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
        const CursorSnapshot snapshot(key);
        if (snapshot.hasFileId && snapshot.hasHash)
        {
            fingerprint = CursorFingerprint{snapshot.fileId, FromDWordBits(snapshot.hash)};
            return true;
        }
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

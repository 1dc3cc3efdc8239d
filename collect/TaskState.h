#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "collect/FileFingerprint.h"
#include "platform/RegistryKey.h"

// Where reading stopped in the file being written, and how that file is known again. Kept apart
// from the last cursor, so that reading a data file never moves it.
struct WritingCursor
{
    bool present = false;
    std::uint64_t position = 0;
    std::int32_t readTime = 0;
    FileFingerprint fingerprint;
    // The rotated copy of the file was read to its end: the name now holds a newer file.
    bool finished = false;
    // Taken from a key of an earlier version, which kept no head or window (not saved so).
    bool earlierKey = false;
    // False for such a key without "readtime": no data file is known as the file's continuation.
    bool readTimeKnown = true;
};

// The fingerprint an earlier version kept with the cursor of the file being written: its
// identity and the hash of the 32 bytes before the position. Used once, until the next save.
struct LegacyFingerprint
{
    bool present = false;
    std::string identity;
    std::uint32_t tailHash = 0;
};

// The cursor last saved, on a data file or on the file being written ("filename", "pos", ...).
struct LastCursor
{
    bool present = false;
    std::string name;
    std::uint64_t position = 0;
    bool hasReadTime = false;
    std::int32_t readTime = 0;
    bool hasHead = false;  // a data file's head: a later file of the same name is not resumed
    ContentHash head;
};

// The finished files handed on: the high-water mark, the names at it, the copies still owed.
struct CopyMark
{
    bool unreadable = false;  // "modified" is there but not a number: nothing is handed on
    bool hasModified = false;
    std::int32_t modified = 0;
    bool namesKept = false;
    std::vector<std::string> namesAtMark;
    std::vector<std::string> pending;
};

struct TaskStateValues
{
    LastCursor cursor;
    WritingCursor writing;
    LegacyFingerprint legacy;
    CopyMark mark;
};

// The state as the values of a registry key give it, for readers that only look (harvex-status):
// a value of the wrong type reads as missing, as it does for the collector, and is named in
// `problems` instead of the log.
TaskStateValues ParseTaskStateValues(const std::vector<RegistryKey::Value>& values, const std::string& keyName,
                                     std::vector<std::string>& problems);

// The stored state of one task, owned in memory and written through to its registry key. While
// the store cannot be read or written the memory holds: reading goes on from where it stopped,
// not from whatever the store last held, and the memory is written back once the store works.
class CTaskState
{
public:
    // The full registry key name of the task.
    void SetKeyName(const std::string& keyName) { m_strKeyName = keyName; }
    const std::string& KeyName() const { return m_strKeyName; }

    // Brings memory and store together: the first time, reads the store; after a save that
    // failed, writes the memory back. Otherwise touches nothing: from the first read on, the
    // memory is what the task goes on from. False while the store fails.
    bool Refresh();
    const TaskStateValues& Values() const { return m_objValues; }

    // Each changes the memory and writes the whole state in one transaction of the store;
    // false when the store refused (the memory holds the change and is written back later).
    bool SaveCursor(const std::string& name, std::uint64_t position, const ContentHash* head);
    bool SaveCursorWithTime(const std::string& name, std::uint64_t position, std::int32_t readTime);
    bool SaveWriting(const std::string& logName, const WritingCursor& writing);
    bool SaveMark(const CopyMark& mark);

    // True from a failed access of the store to the next one that works.
    bool Failing() const { return m_bFailing; }
    // When the current failure began (seconds since 1970), 0 while the store works.
    std::int64_t FailingSince() const { return m_nFailingSince; }

private:
    bool Write(const char* operation);
    bool Read();
    // Runs one access of the store; a failure is logged when a spell of them begins.
    template <typename Access>
    bool Attempt(const char* operation, const char* failed, Access access);
    void Worked();

    std::string m_strKeyName;
    TaskStateValues m_objValues;
    bool m_bLoaded = false;  // the store was read once, or the memory was written to it
    bool m_bDirty = false;   // the memory holds what the store does not
    bool m_bFailing = false;
    std::int64_t m_nFailingSince = 0;
    unsigned m_nFailures = 0;
    // The values the store holds, as last read or written.
    std::map<std::string, RegistryKey::Value> m_mapStored;
};

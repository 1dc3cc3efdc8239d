// The stored state of a task: every registry value name of a task's key, and the one place that
// reads and writes them.
#include "collect/TaskState.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <map>
#include <set>

#include <Poco/Exception.h>
#include <Poco/String.h>

#include "CommonUtil/Log.h"
#include "collect/ExceptionLog.h"
#include "collect/NameList.h"
#include "platform/RegistryKey.h"

namespace {

// The last cursor.
const char* const kValueFileName = "filename";
// Holds the low 32 bits of the position; Put and Join split and rebuild the whole.
const char* const kValuePos = "pos";
// Keys written before positions grew past 32 bits lack it; they read as high word 0.
const char* const kValuePosHigh = "poshigh";
const char* const kValueReadTime = "readtime";
const char* const kValueFileHead = "filehead";
// The cursor of the file being written.
const char* const kValueWritingPos = "wpos";
const char* const kValueWritingPosHigh = "wposhigh";
const char* const kValueWritingTime = "wtime";
const char* const kValueWritingId = "wfileid";
const char* const kValueWritingHead = "whead";
const char* const kValueWritingWindow = "wwindow";
const char* const kValueWritingFinished = "wdone";
// What an earlier version kept instead.
const char* const kValueLegacyId = "fileid";
const char* const kValueLegacyTail = "fphash";
// The finished files handed on.
const char* const kValueModified = "modified";
const char* const kValueModifiedNames = "modifiednames";
// Finished files handed on but not yet copied into the data directory.
const char* const kValuePending = "pending";

const char* const kFindTag = "FindFileAndCursor";

// Write removes only names listed here and KnownValues finds only these, so a new value must be
// added to the list as well. The entries have to be the constants themselves, since Write compares
// some of them by pointer.
const char* const kAllValues[] = {
    kValueFileName,     kValuePos,           kValuePosHigh,      kValueReadTime,        kValueFileHead,
    kValueWritingPos,   kValueWritingPosHigh, kValueWritingTime, kValueWritingId,       kValueWritingHead,
    kValueWritingWindow, kValueWritingFinished, kValueLegacyId,  kValueLegacyTail,      kValueModified,
    kValueModifiedNames, kValuePending,
};

RegistryKey::Value Text(const char* name, const std::string& text)
{
    RegistryKey::Value value;
    value.name = name;
    value.type = RegistryKey::ValueType::String;
    value.text = text;
    return value;
}

// Registry numbers are signed 32-bit; unsigned halves travel as their bit pattern.
RegistryKey::Value Number(const char* name, std::uint32_t number)
{
    RegistryKey::Value value;
    value.name = name;
    value.type = RegistryKey::ValueType::DWord;
    // 3000000000, for example, is stored as -1294967296, and NumberOf turns it back with the
    // opposite cast.
    value.number = static_cast<int>(number);
    return value;
}

// The values of a key by name, each taken only with the type the state gives it; one with
// another type is logged and read as missing (the next save writes it right).
class CStoredValues
{
public:
    // `problems`, when given, gets a line for each value of the wrong type, and nothing is logged.
    CStoredValues(std::vector<RegistryKey::Value> values, const std::string& keyName,
                  std::vector<std::string>* problems = nullptr)
        : m_vecValues(std::move(values)), m_strKeyName(keyName), m_pProblems(problems)
    {
    }

    // Null stands for a missing value and for one of the wrong type alike. The pointer leads into
    // this object's own values and is good only as long as the object lives.
    const std::string* TextOf(const char* name) const
    {
        const RegistryKey::Value* value = Find(name, RegistryKey::ValueType::String);
        return value == nullptr ? nullptr : &value->text;
    }
    // `number` is left untouched when the value is missing or mistyped, so the caller must test
    // the result or have set a default.
    bool NumberOf(const char* name, std::uint32_t& number) const
    {
        const RegistryKey::Value* value = Find(name, RegistryKey::ValueType::DWord);
        if (value != nullptr)
            number = static_cast<std::uint32_t>(value->number);
        return value != nullptr;
    }
    // True when the value is there with the other type.
    bool Mistyped(const char* name) const { return m_setMistyped.count(Poco::toLower(std::string(name))) != 0; }
    bool Empty() const { return m_vecValues.empty(); }
    // The state's values that the key holds, by the state's spelling of their names.
    std::map<std::string, RegistryKey::Value> KnownValues() const
    {
        // Registry names match without regard to case, but Write looks them up exactly, hence the
        // renaming. Values of the wrong type are included too, so that Write knows they are there
        // and can replace or remove them.
        std::map<std::string, RegistryKey::Value> known;
        for (const char* name : kAllValues)
            for (const RegistryKey::Value& value : m_vecValues)
                if (Poco::icompare(value.name, std::string(name)) == 0)
                {
                    known[name] = value;
                    known[name].name = name;
                }
        return known;
    }

private:
    const RegistryKey::Value* Find(const char* name, RegistryKey::ValueType type) const
    {
        for (const RegistryKey::Value& value : m_vecValues)
        {
            if (Poco::icompare(value.name, std::string(name)) != 0)
                continue;
            if (value.type == type)
                return &value;
            // insert reports false when the name is already in the set, so a value looked up
            // several times is reported once.
            if (!m_setMistyped.insert(Poco::toLower(std::string(name))).second)
                return nullptr;
            const std::string problem = "registry value \"" + std::string(name) + "\" of key " + m_strKeyName +
                                        " is not a " + (type == RegistryKey::ValueType::String ? "string" : "32-bit number") +
                                        ": read as missing";
            if (m_pProblems != nullptr)
                m_pProblems->push_back(problem);
            // The mark reports its own: nothing is handed on while it cannot be read.
            else if (Poco::icompare(value.name, std::string(kValueModified)) != 0)
                LogCaughtException(kFindTag, __LINE__, Poco::DataFormatException(problem));
            return nullptr;
        }
        return nullptr;
    }

    std::vector<RegistryKey::Value> m_vecValues;
    std::string m_strKeyName;
    std::vector<std::string>* m_pProblems;
    mutable std::set<std::string> m_setMistyped;
};

bool SameValue(const RegistryKey::Value& left, const RegistryKey::Value& right)
{
    // The type is compared first, so a stored value of the wrong type counts as different and is
    // written again with the right one.
    return left.type == right.type && (left.type == RegistryKey::ValueType::String ? left.text == right.text
                                                                                   : left.number == right.number);
}

std::uint64_t Join(std::uint32_t low, std::uint32_t high)
{
    // The high word is widened before the shift; shifting a 32-bit number by 32 would be
    // undefined.
    return static_cast<std::uint64_t>(high) << 32 | low;
}

// Each group is taken whole or not at all: when a required value is missing, mistyped or
// unparsable, its `present` stays false and the group's other fields mean nothing. Optional values
// have a flag of their own or a default.
TaskStateValues Parse(const CStoredValues& stored)
{
    TaskStateValues values;
    std::uint32_t low = 0, high = 0, number = 0;

    LastCursor& cursor = values.cursor;
    const std::string* name = stored.TextOf(kValueFileName);
    if (name != nullptr && stored.NumberOf(kValuePos, low))
    {
        cursor.present = true;
        cursor.name = *name;
        cursor.position = Join(low, stored.NumberOf(kValuePosHigh, high) ? high : 0);
        cursor.hasReadTime = stored.NumberOf(kValueReadTime, number);
        // `number` still has its initial 0 here when the read time is missing.
        cursor.readTime = static_cast<std::int32_t>(number);
        const std::string* head = stored.TextOf(kValueFileHead);
        // A head that does not parse only clears hasHead; the name and position stay usable.
        cursor.hasHead = head != nullptr && ParseContentHash(*head, cursor.head);
    }

    WritingCursor& writing = values.writing;
    const std::string* whead = stored.TextOf(kValueWritingHead);
    const std::string* wwindow = stored.TextOf(kValueWritingWindow);
    const std::string* wid = stored.TextOf(kValueWritingId);
    std::uint32_t wtime = 0;
    if (stored.NumberOf(kValueWritingPos, low) && stored.NumberOf(kValueWritingTime, wtime) && whead != nullptr &&
        wwindow != nullptr && ParseContentHash(*whead, writing.fingerprint.head) &&
        ParseContentHash(*wwindow, writing.fingerprint.window))
    {
        writing.present = true;
        // `high` may still hold the last cursor's high word, so a missing value must give 0
        // explicitly; otherwise this position could be off by a multiple of 4 GiB.
        writing.position = Join(low, stored.NumberOf(kValueWritingPosHigh, high) ? high : 0);
        writing.readTime = static_cast<std::int32_t>(wtime);
        writing.fingerprint.identity = wid != nullptr ? *wid : std::string();
        // Without the value, the file counts as not finished.
        writing.finished = stored.NumberOf(kValueWritingFinished, number) && number != 0;
    }

    const std::string* legacyId = stored.TextOf(kValueLegacyId);
    if (legacyId != nullptr && stored.NumberOf(kValueLegacyTail, number))
        values.legacy = LegacyFingerprint{true, *legacyId, number};

    CopyMark& mark = values.mark;
    mark.hasModified = stored.NumberOf(kValueModified, number);
    // Means something only with hasModified set; otherwise `number` still holds what an earlier
    // lookup left there.
    mark.modified = static_cast<std::int32_t>(number);
    // Must come after the NumberOf call for the same name, because the lookup is what records a
    // wrong type.
    mark.unreadable = stored.Mistyped(kValueModified);
    const std::string* names = stored.TextOf(kValueModifiedNames);
    // Tells a stored list that is empty from no list at all; Serialise writes the value back in
    // the first case and leaves it out in the second.
    mark.namesKept = names != nullptr;
    if (names != nullptr)
        mark.namesAtMark = SplitNameList(*names);
    if (const std::string* pending = stored.TextOf(kValuePending))
        mark.pending = SplitNameList(*pending);
    return values;
}

// Position 5000000000 becomes low word 705032704 and high word 1, as 1 * 4294967296 + 705032704.
// The high word is written even when it is 0, so that one left from a larger position cannot stay
// behind.
void Put(std::vector<RegistryKey::Value>& values, const char* name, std::uint64_t position, const char* highName)
{
    values.push_back(Number(name, static_cast<std::uint32_t>(position)));
    values.push_back(Number(highName, static_cast<std::uint32_t>(position >> 32)));
}

// The counterpart of Parse. Leaving a value out has an effect: Write removes from the key the
// names that are not in this list, apart from a mark it could not read.
std::vector<RegistryKey::Value> Serialise(const TaskStateValues& state)
{
    std::vector<RegistryKey::Value> values;
    const LastCursor& cursor = state.cursor;
    if (cursor.present)
    {
        values.push_back(Text(kValueFileName, cursor.name));
        Put(values, kValuePos, cursor.position, kValuePosHigh);
        if (cursor.hasReadTime)
            values.push_back(Number(kValueReadTime, static_cast<std::uint32_t>(cursor.readTime)));
        if (cursor.hasHead)
            values.push_back(Text(kValueFileHead, ContentHashText(cursor.head)));
    }
    const WritingCursor& writing = state.writing;
    if (writing.present)
    {
        Put(values, kValueWritingPos, writing.position, kValueWritingPosHigh);
        values.push_back(Number(kValueWritingTime, static_cast<std::uint32_t>(writing.readTime)));
        values.push_back(Text(kValueWritingId, writing.fingerprint.identity));
        values.push_back(Text(kValueWritingHead, ContentHashText(writing.fingerprint.head)));
        values.push_back(Text(kValueWritingWindow, ContentHashText(writing.fingerprint.window)));
        values.push_back(Number(kValueWritingFinished, writing.finished ? 1 : 0));
    }
    if (state.legacy.present)
    {
        values.push_back(Text(kValueLegacyId, state.legacy.identity));
        values.push_back(Number(kValueLegacyTail, state.legacy.tailHash));
    }
    const CopyMark& mark = state.mark;
    if (mark.hasModified)
        values.push_back(Number(kValueModified, static_cast<std::uint32_t>(mark.modified)));
    if (mark.namesKept)
        values.push_back(Text(kValueModifiedNames, JoinNameList(mark.namesAtMark)));
    // Once the last pending file is done, the value is left out and so disappears from the key.
    if (!mark.pending.empty())
        values.push_back(Text(kValuePending, JoinNameList(mark.pending)));
    return values;
}

}  // namespace

TaskStateValues ParseTaskStateValues(const std::vector<RegistryKey::Value>& values, const std::string& keyName,
                                     std::vector<std::string>& problems)
{
    // The same parsing as for the collector's own state, but problems go to the caller's list
    // instead of the log.
    return Parse(CStoredValues(values, keyName, &problems));
}

bool CTaskState::Refresh()
{
    // Unsaved changes come first: the memory is then newer than the store, and reading would
    // overwrite positions that have not been saved. Once loaded and saved, the state is not read
    // again, and the call succeeds without touching the registry.
    if (m_bDirty)
        return Write("SaveFileAndCursor");
    if (!m_bLoaded)
        return Read();
    return true;
}

// A null `head` drops the stored head, since the old one belonged to the earlier cursor. The read
// time is neither set nor cleared here. As in the other save methods, memory is changed before the
// write, so a failed write loses nothing.
bool CTaskState::SaveCursor(const std::string& name, std::uint64_t position, const ContentHash* head)
{
    LastCursor& cursor = m_objValues.cursor;
    cursor.present = true;
    cursor.name = name;
    cursor.position = position;
    cursor.hasHead = head != nullptr;
    if (head != nullptr)
        cursor.head = *head;
    return Write("SaveFileAndCursor");
}

bool CTaskState::SaveCursorWithTime(const std::string& name, std::uint64_t position, std::int32_t readTime)
{
    LastCursor& cursor = m_objValues.cursor;
    cursor.present = true;
    cursor.name = name;
    cursor.position = position;
    cursor.hasReadTime = true;
    cursor.readTime = readTime;
    // No head is given for this position, so an earlier one must not stay beside it.
    cursor.hasHead = false;
    return Write("SaveFileAndCursor");
}

// Moves both cursors to the same position and time in one write, so the last cursor follows the
// file being written. The caller's `present` does not matter, as it is set here.
bool CTaskState::SaveWriting(const std::string& logName, const WritingCursor& writing)
{
    m_objValues.writing = writing;
    m_objValues.writing.present = true;
    // The full fingerprint takes the place of the legacy one, whose two values the write below
    // then removes from the key.
    m_objValues.legacy = LegacyFingerprint{};
    LastCursor& cursor = m_objValues.cursor;
    cursor.present = true;
    cursor.name = logName;
    cursor.position = writing.position;
    cursor.hasReadTime = true;
    cursor.readTime = writing.readTime;
    cursor.hasHead = false;
    return Write("SaveFileAndCursor");
}

bool CTaskState::SaveMark(const CopyMark& mark)
{
    // The mark is replaced whole, `unreadable` included: a mark passed with that flag clear ends
    // the protection of the stored values in Write.
    m_objValues.mark = mark;
    return Write("MoveLogFileToDataDir");
}

// Runs one registry access and turns exceptions into false. Only the first failure of a run is
// logged, as m_bFailing is set after the handlers; later ones are just counted. Three failures
// followed by a success give one warning and one closing line that says 3.
template <typename Access>
bool CTaskState::Attempt(const char* operation, const char* failed, Access access)
{
    const int errorBefore = errno;
    try
    {
        access();
        Worked();
        return true;
    }
    catch (const Poco::Exception& error)
    {
        if (!m_bFailing)
            LogCaughtException(operation, __LINE__, error);
    }
    catch (const std::exception& error)
    {
        if (!m_bFailing)
            LogCaughtException(operation, __LINE__, error, errno != 0 ? errno : errorBefore);
    }
    if (!m_bFailing)
    {
        m_bFailing = true;
        m_nFailingSince = static_cast<std::int64_t>(std::time(nullptr));
        LogLine(operation, "registry store " + std::string(failed) + ", key: " + m_strKeyName, LOG_LEVEL_WARN);
    }
    ++m_nFailures;
    return false;
}

bool CTaskState::Write(const char* operation)
{
    // Set before the attempt and cleared only at its end, so after a failure the next Refresh
    // writes again.
    m_bDirty = true;
    return Attempt(operation, "cannot be written; read positions are kept in memory and saved once it works again",
                   [&] {
                       // Only what differs from the store is written, and only what it holds is
                       // removed (before the store was read, all of it may be): a checkpoint
                       // moves a few numbers.
                       std::vector<RegistryKey::Value> changed;
                       std::set<std::string> written;
                       for (RegistryKey::Value& value : Serialise(m_objValues))
                       {
                           // The name is noted before the value may be moved away below.
                           written.insert(value.name);
                           const auto stored = m_mapStored.find(value.name);
                           // Moving a position from 1000 to 2000 in the same file changes `pos`
                           // but not `poshigh`, which is 0 both times and is skipped.
                           if (stored == m_mapStored.end() || !SameValue(stored->second, value))
                               changed.push_back(std::move(value));
                       }
                       std::vector<std::string> removed;
                       // The names are the constants' own pointers, which is why `keep` can
                       // compare them with ==, while `written` compares the text.
                       for (const char* name : kAllValues)
                       {
                           // A mark that could not be read is left as it is, not dropped.
                           const bool keep = m_objValues.mark.unreadable &&
                                             (name == kValueModified || name == kValueModifiedNames);
                           if (written.count(name) == 0 && !keep && (!m_bLoaded || m_mapStored.count(name) != 0))
                               removed.push_back(name);
                       }
                       // With no difference, the key is not even opened and the save counts as
                       // done.
                       if (!changed.empty() || !removed.empty())
                       {
                           RegistryKey key(m_strKeyName, false);
                           key.writeValues(changed, removed);
                       }
                       // The picture of the store is updated only after writeValues has returned.
                       // If it throws, the map still shows the old content and the next attempt
                       // works out the same differences again.
                       for (const std::string& name : removed)
                           m_mapStored.erase(name);
                       for (RegistryKey::Value& value : changed)
                           m_mapStored[value.name] = std::move(value);
                       m_bDirty = false;
                       // After a full write the store matches the memory, so Refresh has no reason
                       // to read it, even if it was never read before.
                       m_bLoaded = true;
                   });
}

bool CTaskState::Read()
{
    return Attempt(kFindTag,
                   "cannot be read; reading goes on from the positions in memory (none yet: files are read from "
                   "their start)",
                   [&] {
                       RegistryKey key(m_strKeyName, true);
                       const CStoredValues stored(key.values(), m_strKeyName);
                       // Reached only when key and values could be read; a failure before this
                       // leaves the state in memory as it was. Refresh calls Read only with
                       // nothing unsaved, so no newer position is overwritten.
                       m_objValues = Parse(stored);
                       m_mapStored = stored.KnownValues();
                       m_bLoaded = true;
                   });
}

// Called after each access that succeeds and does nothing unless a run of failures has just ended.
// The count is logged before it is reset, so the next run starts from 0 and gets its own warning.
void CTaskState::Worked()
{
    if (!m_bFailing)
        return;
    LogLine("SaveFileAndCursor",
            "registry store works again, key: " + m_strKeyName + ", after " + std::to_string(m_nFailures) +
                " failed accesses; read positions saved",
            LOG_LEVEL_INFO);
    m_bFailing = false;
    m_nFailingSince = 0;
    m_nFailures = 0;
}

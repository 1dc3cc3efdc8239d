/*
 * Switches this process to a host's registry store, reads a task's key there into KeyValues, and
 * polls it until a condition holds. WaitCursorAtEnd goes through WaitKey, which calls Read for a
 * fresh snapshot on each round and hands it to CursorAtEnd.
 */
#include "support/HostStore.h"

#include <thread>

#include "CommonUtil/RegistryBaseKey.h"
#include "platform/RegistryKey.h"
#include "support/FileState.h"
#include "support/HostUnderTest.h"

namespace testsupport {

// The old path is saved before the body replaces it. As the path is one setting for the process,
// nested views must end in reverse order.
CStoreView::CStoreView(const CHostUnderTest& host) : m_strPrevious(RegistryStorePath())
{
    SetRegistryStorePath(host.file("registry.db"));
}

CStoreView::~CStoreView()
{
    SetRegistryStorePath(m_strPrevious);
}

KeyValues CStoreView::Read(const std::string& registryLocation) const
{
    return ReadKey(std::string(kRegistryBaseKey) + registryLocation);
}

KeyValues CStoreView::ReadKey(const std::string& fullKeyName) const
{
    KeyValues values;
    try
    {
        RegistryKey key(fullKeyName, true);
        // One read of every value: the host may write between two separate reads.
        for (const RegistryKey::Value& value : key.values())
        {
            if (value.name == "filename" && value.type == RegistryKey::ValueType::String)
                values.filename = value.text;
            else if (value.name == "pos" && value.type == RegistryKey::ValueType::DWord)
            {
                // OR-ing in the halves makes the order of "pos" and "poshigh" irrelevant: 5 and 1
                // give 4294967301. The unsigned cast keeps a negative dword out of the upper 32
                // bits.
                values.pos |= static_cast<std::uint32_t>(value.number);
                values.hasCursor = true;
            }
            else if (value.name == "poshigh" && value.type == RegistryKey::ValueType::DWord)
                values.pos |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(value.number)) << 32;
            else if (value.name == "readtime" && value.type == RegistryKey::ValueType::DWord)
            {
                values.hasReadTime = true;
                values.readTime = value.number;
            }
            else if (value.name == "modified" && value.type == RegistryKey::ValueType::DWord)
            {
                values.hasModified = true;
                values.modified = value.number;
            }
        }
        // Checked after the loop because "filename" may come after "pos"; a position without a
        // file name is no cursor.
        values.hasCursor = values.hasCursor && !values.filename.empty();
    }
    catch (...)
    {
        // A new object drops whatever was filled in before the exception, so a failed read never
        // shows half a key.
        return KeyValues();
    }
    return values;
}

bool CursorAtEnd(const KeyValues& values, const std::string& currentPath)
{
    // A missing file has size -1, which no ordinary position equals.
    return values.hasCursor && values.filename == "current.log" &&
           static_cast<std::int64_t>(values.pos) == FileBytes(currentPath);
}

bool WaitKey(const CStoreView& store, const TaskSetup& setup, const std::function<bool(const KeyValues&)>& condition,
             std::chrono::milliseconds timeout)
{
    const std::string location = TaskConfig(setup).RegistryLocation;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Tested before the deadline, so even a zero timeout gets one read.
        if (condition(store.Read(location)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Fine-grained: some tests must act within the second of what they see.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool WaitCursorAtEnd(const CStoreView& store, const TaskSetup& setup, const std::string& currentPath,
                     std::chrono::milliseconds timeout)
{
    return WaitKey(store, setup, [&](const KeyValues& values) { return CursorAtEnd(values, currentPath); }, timeout);
}

}  // namespace testsupport

#pragma once
// A view of a host directory's registry store from the test process, while the host may be
// running and writing it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "support/TaskSetup.h"

namespace testsupport {

class CHostUnderTest;

// The values of a task's key.
struct KeyValues
{
    bool hasCursor = false;  // "filename" and "pos"
    std::string filename;
    std::uint64_t pos = 0;   // 0 when absent
    bool hasReadTime = false;
    std::int32_t readTime = 0;
    bool hasModified = false;
    std::int32_t modified = 0;
};

// Points this process's registry key objects at the host's store for its lifetime (the store
// they pointed at before afterwards).
class CStoreView
{
public:
    explicit CStoreView(const CHostUnderTest& host);
    ~CStoreView();
    CStoreView(const CStoreView&) = delete;
    CStoreView& operator=(const CStoreView&) = delete;

    // The values of the key of a task with that RegistryLocation; all absent when the store or
    // the key cannot be read.
    KeyValues Read(const std::string& registryLocation) const;
    // The same for a key given by its full name.
    KeyValues ReadKey(const std::string& fullKeyName) const;

private:
    std::string m_strPrevious;
};

// True when the values put the cursor on the file being written, at the end of `currentPath`.
bool CursorAtEnd(const KeyValues& values, const std::string& currentPath);

// Waits until the task's key satisfies `condition` (polled every millisecond or so).
bool WaitKey(const CStoreView& store, const TaskSetup& setup, const std::function<bool(const KeyValues&)>& condition,
             std::chrono::milliseconds timeout = kDeliveryTimeout);
// Waits until the task's cursor stands at the end of `currentPath`: a pass has read it all.
bool WaitCursorAtEnd(const CStoreView& store, const TaskSetup& setup, const std::string& currentPath,
                     std::chrono::milliseconds timeout = kDeliveryTimeout);

}  // namespace testsupport

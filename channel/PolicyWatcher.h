#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "channel/ChannelLog.h"
#include "channel/PolicyEnvelope.h"

class COnPolicyResultCallback;

// The delivery thread: about once a second it looks at policy.json and, when the file's
// content differs from what the previous look found, hands the policy it holds to every
// registered callback, one policy at a time, on this one thread.
class CPolicyWatcher
{
public:
    CPolicyWatcher(std::string policyPath, CChannelLog& log);
    // Stops the thread (see Stop).
    ~CPolicyWatcher();
    CPolicyWatcher(const CPolicyWatcher&) = delete;
    CPolicyWatcher& operator=(const CPolicyWatcher&) = delete;

    // Keeps `callback` under `tag`; a later call with the same tag replaces it.
    void Register(const std::string& tag, COnPolicyResultCallback* callback);
    // Starts the delivery thread unless it was started before. False only when the thread
    // cannot be created.
    bool Start();
    // Wakes the thread from its wait and joins it; a policy being delivered is delivered to
    // its end first. Called on the delivery thread itself (a callback that ends the
    // process), it only tells the thread to end. No thread is started after Stop.
    void Stop();

private:
    enum class FileKind
    {
        Missing,
        Unreadable,
        Read,
    };
    struct FileState
    {
        FileKind kind = FileKind::Missing;
        std::string text;  // the content, or why it could not be read
        bool operator==(const FileState& other) const { return kind == other.kind && text == other.text; }
    };

    void RunDelivery();
    void CheckPolicyFile();
    FileState ReadPolicyFile() const;
    void Deliver(const PolicyEnvelope& envelope);
    void KeepDeliveredCopy(const std::string& text);

    const std::string m_strPolicyPath;
    CChannelLog& m_objLog;

    std::mutex m_mtxState;
    std::condition_variable m_cvWake;
    bool m_bStarted = false;
    bool m_bStopping = false;
    std::thread m_thrDelivery;
    std::map<std::string, COnPolicyResultCallback*> m_mapCallbacks;

    // Touched by the delivery thread only.
    bool m_bLookedBefore = false;
    FileState m_tpLastLook;
};

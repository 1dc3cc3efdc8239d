/*
 * Polls one policy file on a background thread and hands each newly seen policy to the registered
 * callbacks. Each pass reads the whole file, compares the result with the previous look, parses a
 * changed one, calls the callbacks in tag order and then stores the raw text as the delivered
 * copy. One mutex guards the callback map and the start and stop flags; the last look belongs to
 * the delivery thread and needs no lock. File reading, callbacks and the wait all happen without
 * that mutex held, so registering and stopping are not blocked by them.
 */
#include "channel/PolicyWatcher.h"

#include <cstdio>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "channel/ChannelHome.h"
#include "platform/ChannelFile.h"
#include "policy/PolicyCallback.h"

namespace {

constexpr std::chrono::milliseconds kLookInterval(1000);
// A policy is a few kilobytes; anything this large is a mistake, not a policy.
constexpr std::size_t kMaxPolicyBytes = 16u << 20;

}  // namespace

CPolicyWatcher::CPolicyWatcher(std::string policyPath, CChannelLog& log)
    : m_strPolicyPath(std::move(policyPath)), m_objLog(log)
{
}

CPolicyWatcher::~CPolicyWatcher()
{
    Stop();
}

void CPolicyWatcher::Register(const std::string& tag, COnPolicyResultCallback* callback)
{
    std::lock_guard<std::mutex> lock(m_mtxState);
    // Only the pointer is kept, so the callback must outlive its use by the delivery thread. A
    // callback added after a policy went out gets nothing until a later look differs.
    m_mapCallbacks[tag] = callback;
}

bool CPolicyWatcher::Start()
{
    std::lock_guard<std::mutex> lock(m_mtxState);
    if (m_bStarted || m_bStopping)
        return true;
    try
    {
        // The new thread first needs the mutex held here, so its first look comes after the flag
        // and the log line below.
        m_thrDelivery = std::thread(&CPolicyWatcher::RunDelivery, this);
    }
    catch (const std::exception& e)
    {
        m_objLog.Write(std::string("cannot start the delivery thread: ") + e.what());
        return false;
    }
    // Set only once the thread exists, so Start can be tried again after a failure.
    m_bStarted = true;
    m_objLog.Write("delivery thread started, watching " + m_strPolicyPath);
    return true;
}

void CPolicyWatcher::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mtxState);
        // Changed under the mutex, so the thread cannot miss the wake-up between testing the flag
        // and going to sleep.
        m_bStopping = true;
    }
    m_cvWake.notify_all();
    if (!m_thrDelivery.joinable())
        return;
    // A thread cannot join itself, so a Stop from inside a callback detaches; the loop ends once
    // that callback returns and the flag is tested.
    if (m_thrDelivery.get_id() == std::this_thread::get_id())
        m_thrDelivery.detach();
    else
        m_thrDelivery.join();
}

void CPolicyWatcher::RunDelivery()
{
    std::unique_lock<std::mutex> lock(m_mtxState);
    while (!m_bStopping)
    {
        // CheckPolicyFile and Deliver lock this non-recursive mutex themselves, so holding it here
        // would deadlock.
        lock.unlock();
        // The thread is the channel's only way to deliver: one failed look must not end it.
        try
        {
            CheckPolicyFile();
        }
        catch (const std::exception& failure)
        {
            m_objLog.Write(std::string("cannot check ") + m_strPolicyPath + ": " + failure.what());
        }
        lock.lock();
        m_cvWake.wait_for(lock, kLookInterval, [this] { return m_bStopping; });
    }
}

void CPolicyWatcher::CheckPolicyFile()
{
    {
        // Until someone listens, the file stays unlooked-at, so the first callback still
        // gets the policy that was there at start.
        std::lock_guard<std::mutex> lock(m_mtxState);
        if (m_mapCallbacks.empty())
            return;
    }

    FileState look = ReadPolicyFile();
    // Failures are compared too, so a lasting one is logged once, not every second. Content A,
    // then a missing file, then A again delivers A twice, because only the previous look counts.
    if (m_bLookedBefore && look == m_tpLastLook)
        return;
    m_bLookedBefore = true;
    m_tpLastLook = std::move(look);

    switch (m_tpLastLook.kind)
    {
    case FileKind::Missing:
        m_objLog.Write("waiting for " + m_strPolicyPath);
        return;
    case FileKind::Unreadable:
        m_objLog.Write("cannot read " + m_strPolicyPath + ": " + m_tpLastLook.text);
        return;
    case FileKind::Read:
        break;
    }

    PolicyEnvelope envelope;
    std::string error;
    if (!ParsePolicyEnvelope(m_tpLastLook.text, envelope, error))
    {
        m_objLog.Write(m_strPolicyPath + " ignored: " + error);
        return;
    }
    Deliver(envelope);
    KeepDeliveredCopy(m_tpLastLook.text);
}

void CPolicyWatcher::KeepDeliveredCopy(const std::string& text)
{
    const std::size_t slash = m_strPolicyPath.rfind('/');
    const std::string home = slash == std::string::npos ? "." : m_strPolicyPath.substr(0, slash);
    const std::string target = DeliveredPolicyPath(home);
    const std::string temporary = target + ".tmp";
    // Written aside and renamed, so a reader never sees half a copy.
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Buffered bytes may be written only at close, so a failed close counts as a failed write.
    if (file != nullptr && std::fclose(file) != 0)
        written = false;
    if (!written || !ReplaceChannelFile(temporary, target))
    {
        std::remove(temporary.c_str());
        m_objLog.Write("cannot keep a copy of the delivered policy in " + target);
    }
}

CPolicyWatcher::FileState CPolicyWatcher::ReadPolicyFile() const
{
    FileState state;
    // Never waits: a FIFO put in the file's place cannot hold the thread.
    CChannelFile file;
    switch (file.Open(m_strPolicyPath, CChannelFile::Access::Read))
    {
    case CChannelFile::OpenResult::Opened:
        break;
    case CChannelFile::OpenResult::Missing:
        return state;
    case CChannelFile::OpenResult::Failed:
        state.kind = FileKind::Unreadable;
        state.text = LastFileErrorText();
        return state;
    }

    // Stays the result until the end of the file is reached, so partial content is never taken for
    // a policy.
    state.kind = FileKind::Unreadable;
    if (!file.IsRegular())
    {
        state.text = "not a regular file";
        return state;
    }
    std::string content;
    char buffer[65536];
    std::ptrdiff_t got = 0;
    // A file of exactly 16 MiB gets one more read, which returns 0, and is accepted; one byte more
    // is refused.
    while (content.size() <= kMaxPolicyBytes && (got = file.ReadAt(content.size(), buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(got));
    if (got < 0)
        state.text = LastFileErrorText();
    else if (content.size() > kMaxPolicyBytes)
        state.text = "larger than 16 MiB";
    else
    {
        state.kind = FileKind::Read;
        state.text = std::move(content);
    }
    return state;
}

void CPolicyWatcher::Deliver(const PolicyEnvelope& envelope)
{
    // Callbacks run from this copy without the lock, so one may call Register; the change applies
    // from the next delivery.
    std::vector<std::pair<std::string, COnPolicyResultCallback*>> callbacks;
    {
        std::lock_guard<std::mutex> lock(m_mtxState);
        callbacks.assign(m_mapCallbacks.begin(), m_mapCallbacks.end());
    }

    PolicyResult policy;
    policy.id = envelope.id;
    policy.version = envelope.version;
    policy.content = envelope.content;
    const std::string what =
        "policy id " + std::to_string(policy.id) + " version " + std::to_string(policy.version);

    for (const auto& [tag, callback] : callbacks)
    {
        if (callback == nullptr)
            continue;
        // An exception from the receiver must not end the delivery thread.
        try
        {
            callback->OnPolicyResult(&policy);
            m_objLog.Write(what + " delivered to \"" + tag + "\"");
        }
        catch (const std::exception& e)
        {
            m_objLog.Write(what + ": the callback of \"" + tag + "\" failed: " + e.what());
        }
        catch (...)
        {
            m_objLog.Write(what + ": the callback of \"" + tag + "\" failed with an unknown exception");
        }
    }
}

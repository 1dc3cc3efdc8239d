/*
 * Keeps the running forwarder in line with a configuration file by polling it. Start applies the
 * file once on the caller's thread, then RunWatch compares a fresh look with the last one each
 * time round, and only a difference reaches Apply, which reads the settings from the file and
 * stops, keeps or replaces the forwarder. The mutex covers the start and stop flags; the forwarder
 * and its settings have no lock and rely on being handed from Start to the thread and, after the
 * join, to Stop.
 */
#include "channel/ForwardConfigWatcher.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include "channel/ChannelMetrics.h"
#include "channel/ConfigFileText.h"
#include "channel/ForwardedOffset.h"
#include "channel/Forwarder.h"
#include "channel/SpoolFiles.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kLookInterval = 1000ms;

}  // namespace

CForwardConfigWatcher::CForwardConfigWatcher(std::string configPath, std::string recordsPath, CChannelLog& log,
                                             CSpoolState* spoolState, CChannelMetrics* metrics)
    : m_strConfigPath(std::move(configPath)),
      m_strRecordsPath(std::move(recordsPath)),
      m_objLog(log),
      m_pSpoolState(spoolState),
      m_pMetrics(metrics)
{
}

CForwardConfigWatcher::~CForwardConfigWatcher()
{
    Stop();
}

bool CForwardConfigWatcher::Start()
{
    std::lock_guard<std::mutex> lock(m_mtxState);
    if (m_bStarted || m_bStopping)
        return true;
    m_bStarted = true;
    m_objLastLook = LookAtFile();
    // The result is only kept for the return value: the watching thread starts even when the
    // forwarder did not, so a later edit of the file is still seen.
    const bool forwarding = Apply(m_objLastLook, true);
    try
    {
        m_thrWatch = std::thread(&CForwardConfigWatcher::RunWatch, this);
    }
    catch (const std::exception& e)
    {
        m_objLog.Write(std::string("cannot start the thread that watches ") + m_strConfigPath + ": " + e.what());
        return false;
    }
    return forwarding;
}

void CForwardConfigWatcher::Stop()
{
    {
        // Set under the lock so that the watching thread cannot check the flag, miss the change
        // and then sleep through the notify.
        std::lock_guard<std::mutex> lock(m_mtxState);
        m_bStopping = true;
    }
    m_cvWake.notify_all();
    // Joined before the forwarder is touched, since the thread may be replacing it in Apply.
    if (m_thrWatch.joinable())
        m_thrWatch.join();
    if (m_pForwarder)
        m_pForwarder->Stop();
}

// The file's text decides: a file rewritten with the same text changes nothing.
CForwardConfigWatcher::Look CForwardConfigWatcher::LookAtFile() const
{
    Look look;
    std::string error;
    // An empty file is present with no text, a missing one is not present, so going from one to
    // the other counts as a change.
    look.present = ReadConfigFileText(m_strConfigPath, look.text, error) || !error.empty();
    // A file that cannot be read is told apart from every text by the reason it gives.
    if (!error.empty())
        look.text = "\n(" + error + ")";
    return look;
}

bool CForwardConfigWatcher::Apply(const Look& look, bool first)
{
    ForwardConfig config;
    std::string error;
    switch (look.present ? ReadForwardConfig(m_strConfigPath, config, error) : ForwardConfigStatus::Absent)
    {
    case ForwardConfigStatus::Absent:
        if (m_pForwarder)
        {
            m_objLog.Write(m_strConfigPath + " no longer names a collector: forwarding stops");
            m_pForwarder->Stop();
            m_pForwarder.reset();
        }
        // With the mark at the highest value, every file number lies below it and counts as
        // forwarded.
        if (m_pSpoolState != nullptr)
            m_pSpoolState->forwardedBelow.store(UINT64_MAX);
        if (m_pMetrics != nullptr)
            m_pMetrics->NoteForwarding(false);
        m_bHaveConfig = false;
        return true;
    case ForwardConfigStatus::Invalid:
        if (first || !m_pForwarder)
            m_objLog.Write(m_strConfigPath + " ignored, records are not forwarded: " + error);
        else
            m_objLog.Write(m_strConfigPath + " ignored, forwarding goes on to " + ForwardDestination(m_objConfig) +
                           ": " + error);
        // True because no start failed. RunWatch has already stored this look, so the same bad
        // file is not logged again every second.
        return true;
    case ForwardConfigStatus::Read:
        break;
    }
    // Reached when the text changed but the settings did not, as after an edit of spacing or of
    // another member; the connection is left alone.
    if (m_pForwarder && m_bHaveConfig && config == m_objConfig)
        return true;
    if (m_pForwarder)
    {
        m_objLog.Write(m_strConfigPath + " changed: forwarding to " + ForwardDestination(m_objConfig) +
                       " stops, forwarding to " + ForwardDestination(config) + " starts");
        // Stopped before the saved place is read below, because stopping is what saves the offset
        // the next forwarder goes on from.
        m_pForwarder->Stop();
        m_pForwarder.reset();
    }
    // Copied here because `config` is moved into the forwarder below, and later comparisons and
    // log lines need it.
    m_objConfig = config;
    m_bHaveConfig = true;
    // Before the new forwarder runs, no file it has yet to send may count as forwarded.
    if (m_pSpoolState != nullptr)
        m_pSpoolState->forwardedBelow.store(SavedForwardedBelow(m_strRecordsPath));
    try
    {
        m_pForwarder = std::make_unique<CForwarder>(m_strRecordsPath, std::move(config), m_objLog, m_pSpoolState);
    }
    catch (const std::exception& e)
    {
        m_objLog.Write(std::string("cannot start forwarding: ") + e.what());
        return false;
    }
    if (m_pMetrics != nullptr)
    {
        m_pForwarder->SetMetrics(m_pMetrics);
        m_pMetrics->NoteForwarding(true);
    }
    return m_pForwarder->Start();
}

void CForwardConfigWatcher::RunWatch()
{
    std::unique_lock<std::mutex> lock(m_mtxState);
    while (!m_bStopping)
    {
        // Sleeps the full interval unless a stop is asked for; a spurious wake goes back to
        // waiting.
        m_cvWake.wait_for(lock, kLookInterval, [this] { return m_bStopping; });
        if (m_bStopping)
            break;
        // Released while the file is read and applied, so Stop can set its flag meanwhile; it then
        // waits in the join, not on the mutex.
        lock.unlock();
        const Look look = LookAtFile();
        if (look != m_objLastLook)
        {
            m_objLastLook = look;
            // A stop asked for while a forwarder is stopped or started here waits for it.
            Apply(look, false);
        }
        lock.lock();
    }
}

#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "channel/ChannelLog.h"
#include "channel/ForwardConfig.h"

class CChannelMetrics;
class CForwarder;
struct CSpoolState;

// Owns the forwarder and follows tavrix.json: Start reads the file once (so that "run" has
// logged what it found before it returns) and starts the forwarder it names; then a thread
// looks at the file about once a second. A changed file that names another collector or other
// settings stops the forwarder in order (it saves the offset) and starts one with the new
// settings, from the saved offset; a file without "forward", or none, stops forwarding. A
// file that cannot be used is logged once and changes nothing: the forwarding in place goes
// on, since a half-written edit must not stop the flow of records. The spool is told which of
// its files are forwarded: from the saved place when forwarding starts, every file once it
// stops (a bounded spool without forwarding lets its oldest file go first).
class CForwardConfigWatcher
{
public:
    // `spoolState` and `metrics`, when given, are told what the forwarders do.
    CForwardConfigWatcher(std::string configPath, std::string recordsPath, CChannelLog& log,
                          CSpoolState* spoolState = nullptr, CChannelMetrics* metrics = nullptr);
    // Stops (see Stop).
    ~CForwardConfigWatcher();
    CForwardConfigWatcher(const CForwardConfigWatcher&) = delete;
    CForwardConfigWatcher& operator=(const CForwardConfigWatcher&) = delete;

    // Reads the file, starts what it names and the watching thread. A second call does
    // nothing. False when a thread cannot be created.
    bool Start();
    // Ends the watching thread, then the forwarder (see CForwarder::Stop). Nothing starts after.
    void Stop();

private:
    struct Look
    {
        bool present = false;
        std::string text;  // the file's content, or why it could not be read
        bool operator!=(const Look& other) const { return present != other.present || text != other.text; }
    };

    Look LookAtFile() const;
    // Applies what the file says; false when a forwarder could not be started.
    bool Apply(const Look& look, bool first);
    void RunWatch();

    const std::string m_strConfigPath;
    const std::string m_strRecordsPath;
    CChannelLog& m_objLog;
    CSpoolState* const m_pSpoolState;
    CChannelMetrics* const m_pMetrics;

    std::mutex m_mtxState;
    std::condition_variable m_cvWake;
    bool m_bStarted = false;
    bool m_bStopping = false;
    std::thread m_thrWatch;

    // Touched by Start before the thread exists, then by the thread only, then by Stop after it.
    Look m_objLastLook;
    bool m_bHaveConfig = false;
    ForwardConfig m_objConfig;  // what the forwarder runs with
    std::unique_ptr<CForwarder> m_pForwarder;
};

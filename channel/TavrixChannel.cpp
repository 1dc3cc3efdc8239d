#include "channel/TavrixChannel.h"

#include <cstdio>

#include "channel/ChannelHome.h"
#include "channel/ForwardConfig.h"
#include "channel/ForwardedOffset.h"
#include "channel/SpoolConfig.h"

CTavrixChannel::CTavrixChannel(std::string home)
    : m_strHome(std::move(home)),
      m_objLog(ChannelLogPath(m_strHome)),
      m_objRecords(RecordsPath(m_strHome), [this](const std::string& message) { m_objLog.Write(message); },
                   CRecordSink::Mode::Mapped),
      m_objStates(StatesPath(m_strHome), [this](const std::string& message) { m_objLog.Write(message); },
                  CRecordSink::Mode::Write),
      m_objMetrics(ChannelMetricsPath(m_strHome), RecordsPath(m_strHome),
                   [this](const std::string& message) { m_objLog.Write(message); }, &m_objSpoolState),
      m_objWatcher(PolicyFilePath(m_strHome), m_objLog),
      m_objForwarding(ForwardConfigPath(m_strHome), RecordsPath(m_strHome), m_objLog, &m_objSpoolState,
                      &m_objMetrics)
{
    std::string error;
    if (!MakeChannelHome(m_strHome, error))
        std::fprintf(stderr, "tavrix: %s\n", error.c_str());
    ConfigureSpool();
}

// Before the first record: the spool's sizes, and how far forwarding got before this start, so
// that no file counts as forwarded that is not.
void CTavrixChannel::ConfigureSpool()
{
    const std::string configPath = ForwardConfigPath(m_strHome);
    SpoolSettings settings;
    std::string spoolError;
    const SpoolConfigStatus spoolStatus = ReadSpoolConfig(configPath, settings, spoolError);
    ForwardConfig forward;
    std::string error;
    const ForwardConfigStatus forwardStatus = ReadForwardConfig(configPath, forward, error);
    // A file that cannot be read at all is logged once, when forwarding looks at it.
    if (spoolStatus == SpoolConfigStatus::Invalid && (forwardStatus != ForwardConfigStatus::Invalid || error != spoolError))
        m_objLog.Write(configPath + ": \"spool\" ignored, the default sizes are used: " + spoolError);
    // With any other status forwardedBelow keeps its UINT64_MAX, which counts every file as
    // forwarded.
    if (forwardStatus == ForwardConfigStatus::Read)
        m_objSpoolState.forwardedBelow.store(SavedForwardedBelow(RecordsPath(m_strHome)));
    // Comes last so that the sink gets a state whose forwardedBelow is already set.
    m_objRecords.SetSpool(settings, &m_objSpoolState);
}

CTavrixChannel::~CTavrixChannel()
{
    // Runs while all members still exist. After an earlier "stop" this is a second StopDelivery,
    // so each Stop called there must bear being repeated.
    StopDelivery();
}

bool CTavrixChannel::Add(const std::string& tag, COnPolicyResultCallback* callback)
{
    if (callback == nullptr)
    {
        m_objLog.Write("add refused a null callback for \"" + tag + "\"");
        return false;
    }
    m_objWatcher.Register(tag, callback);
    m_objLog.Write("callback added for \"" + tag + "\"");
    return true;
}

bool CTavrixChannel::Run()
{
    // Kept for the return value, so that a watcher that fails to start does not hold back metrics
    // or forwarding.
    const bool delivering = m_objWatcher.Start();
    // Once: a second "run" finds the thread running.
    if (!m_objMetrics.Start())
        m_objLog.Write("cannot start the metrics thread: no metrics file is written");
    // Start stands left of && so that it runs even when delivering is false. A metrics failure is
    // only logged and does not change the result.
    return m_objForwarding.Start() && delivering;
}

bool CTavrixChannel::Write(const char* data, std::size_t length)
{
    const bool written = m_objRecords.AppendLine(data, length);
    // Refused records are reported too, and the length is the caller's, without the newline.
    m_objMetrics.NoteWrite(written, length);
    return written;
}

bool CTavrixChannel::SendState(std::int32_t id, std::int32_t version, std::int32_t code, const std::string& time)
{
    // For example 7, 2, 0 and "10:00" give "7,2,0,10:00"; time is last, so a comma in it leaves
    // the numbers in place.
    const std::string line =
        std::to_string(id) + "," + std::to_string(version) + "," + std::to_string(code) + "," + time;
    return m_objStates.AppendLine(line.data(), line.size());
}

void CTavrixChannel::StopDelivery()
{
    m_objWatcher.Stop();
    m_objForwarding.Stop();
    // Last: its final file holds what the forwarder took before it stopped.
    m_objMetrics.Stop();
}

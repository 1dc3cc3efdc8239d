#include "channel/TavrixChannel.h"

#include <cstdio>

#include "channel/ChannelHome.h"
#include "channel/ForwardConfig.h"
#include "channel/Forwarder.h"

CTavrixChannel::CTavrixChannel(std::string home)
    : m_strHome(std::move(home)),
      m_objRecords(RecordsPath(m_strHome), [this](const std::string& message) { m_objLog.Write(message); }),
      m_objStates(StatesPath(m_strHome), [this](const std::string& message) { m_objLog.Write(message); }),
      m_objLog(ChannelLogPath(m_strHome)),
      m_objMetrics(ChannelMetricsPath(m_strHome), RecordsPath(m_strHome),
                   [this](const std::string& message) { m_objLog.Write(message); }),
      m_objWatcher(PolicyFilePath(m_strHome), m_objLog)
{
    std::string error;
    if (!MakeChannelHome(m_strHome, error))
        std::fprintf(stderr, "tavrix: %s\n", error.c_str());
}

CTavrixChannel::~CTavrixChannel()
{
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
    const bool delivering = m_objWatcher.Start();
    std::lock_guard<std::mutex> lock(m_mtxForward);
    if (m_bForwardLooked)
        return delivering;
    m_bForwardLooked = true;
    if (!m_objMetrics.Start())
        m_objLog.Write("cannot start the metrics thread: no metrics file is written");
    ForwardConfig config;
    std::string error;
    const std::string configPath = ForwardConfigPath(m_strHome);
    switch (ReadForwardConfig(configPath, config, error))
    {
    case ForwardConfigStatus::Absent:
        return delivering;
    case ForwardConfigStatus::Invalid:
        m_objLog.Write(configPath + " ignored, records are not forwarded: " + error);
        return delivering;
    case ForwardConfigStatus::Read:
        break;
    }
    m_pForwarder = std::make_unique<CForwarder>(RecordsPath(m_strHome), std::move(config), m_objLog);
    m_pForwarder->SetMetrics(&m_objMetrics);
    m_objMetrics.NoteForwarding(true);
    return m_pForwarder->Start() && delivering;
}

bool CTavrixChannel::Write(const char* data, std::size_t length)
{
    const bool written = m_objRecords.AppendLine(data, length);
    m_objMetrics.NoteWrite(written, length);
    return written;
}

bool CTavrixChannel::SendState(std::int32_t id, std::int32_t version, std::int32_t code, const std::string& time)
{
    const std::string line =
        std::to_string(id) + "," + std::to_string(version) + "," + std::to_string(code) + "," + time;
    return m_objStates.AppendLine(line.data(), line.size());
}

void CTavrixChannel::StopDelivery()
{
    m_objWatcher.Stop();
    std::lock_guard<std::mutex> lock(m_mtxForward);
    m_bForwardLooked = true;
    if (m_pForwarder)
        m_pForwarder->Stop();
    // Last: its final file holds what the forwarder took before it stopped.
    m_objMetrics.Stop();
}

#include "channel/TavrixChannel.h"

#include <cstdio>

#include "channel/ChannelHome.h"
#include "channel/ForwardConfig.h"
#include "channel/Forwarder.h"

CTavrixChannel::CTavrixChannel(std::string home)
    : m_strHome(std::move(home)),
      m_records(RecordsPath(m_strHome), [this](const std::string& message) { m_log.Write(message); }),
      m_states(StatesPath(m_strHome), [this](const std::string& message) { m_log.Write(message); }),
      m_log(ChannelLogPath(m_strHome)),
      m_watcher(PolicyFilePath(m_strHome), m_log)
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
        m_log.Write("add refused a null callback for \"" + tag + "\"");
        return false;
    }
    m_watcher.Register(tag, callback);
    m_log.Write("callback added for \"" + tag + "\"");
    return true;
}

bool CTavrixChannel::Run()
{
    const bool delivering = m_watcher.Start();
    std::lock_guard<std::mutex> lock(m_forwardMutex);
    if (m_bForwardLooked)
        return delivering;
    m_bForwardLooked = true;
    ForwardConfig config;
    std::string error;
    const std::string configPath = ForwardConfigPath(m_strHome);
    switch (ReadForwardConfig(configPath, config, error))
    {
    case ForwardConfigStatus::Absent:
        return delivering;
    case ForwardConfigStatus::Invalid:
        m_log.Write(configPath + " ignored, records are not forwarded: " + error);
        return delivering;
    case ForwardConfigStatus::Read:
        break;
    }
    m_pForwarder = std::make_unique<CForwarder>(RecordsPath(m_strHome), std::move(config), m_log);
    return m_pForwarder->Start() && delivering;
}

bool CTavrixChannel::Write(const char* data, std::size_t length)
{
    return m_records.AppendLine(data, length);
}

bool CTavrixChannel::SendState(std::int32_t id, std::int32_t version, std::int32_t code, const std::string& time)
{
    const std::string line =
        std::to_string(id) + "," + std::to_string(version) + "," + std::to_string(code) + "," + time;
    return m_states.AppendLine(line.data(), line.size());
}

void CTavrixChannel::StopDelivery()
{
    m_watcher.Stop();
    std::lock_guard<std::mutex> lock(m_forwardMutex);
    m_bForwardLooked = true;
    if (m_pForwarder)
        m_pForwarder->Stop();
}

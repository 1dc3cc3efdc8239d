#include "channel/TavrixChannel.h"

#include <cstdio>

#include "channel/ChannelHome.h"
#include "channel/ForwardConfig.h"
#include "channel/Forwarder.h"
#include "channel/SpoolConfig.h"

CTavrixChannel::CTavrixChannel(std::string home)
    : m_strHome(std::move(home)),
      m_objRecords(RecordsPath(m_strHome), [this](const std::string& message) { m_objLog.Write(message); }),
      m_objStates(StatesPath(m_strHome), [this](const std::string& message) { m_objLog.Write(message); }),
      m_objLog(ChannelLogPath(m_strHome)),
      m_objWatcher(PolicyFilePath(m_strHome), m_objLog)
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
    if (forwardStatus == ForwardConfigStatus::Read)
    {
        const std::string recordsPath = RecordsPath(m_strHome);
        std::uint64_t number = 0;
        std::uint64_t offset = 0;
        bool legacy = false;
        if (LoadForwardedPlace(ForwardedOffsetPath(recordsPath), number, offset, legacy, error) ==
                ForwardedOffsetStatus::Read &&
            legacy)
            number = ListSpool(recordsPath).active;
        m_objSpoolState.forwardedBelow.store(number);
    }
    m_objRecords.SetSpool(settings, &m_objSpoolState);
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
    m_pForwarder = std::make_unique<CForwarder>(RecordsPath(m_strHome), std::move(config), m_objLog, &m_objSpoolState);
    return m_pForwarder->Start() && delivering;
}

bool CTavrixChannel::Write(const char* data, std::size_t length)
{
    return m_objRecords.AppendLine(data, length);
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
}

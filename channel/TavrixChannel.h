#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "channel/ChannelLog.h"
#include "channel/ChannelMetrics.h"
#include "channel/ForwardConfigWatcher.h"
#include "channel/PolicyWatcher.h"
#include "channel/RecordSink.h"
#include "channel/SpoolFiles.h"

class COnPolicyResultCallback;

// The reference channel: policies from <home>/policy.json, records to <home>/out/records.log,
// state reports to <home>/out/state.log, its own log in <home>/channel.log. When
// <home>/tavrix.json names a collector, records.log is also forwarded to it; tavrix.json is
// watched, and a change applies without a restart (CForwardConfigWatcher).
class CTavrixChannel
{
public:
    // Creates the home and its "out" folder when missing (a failure is logged on standard
    // error and then shows as failed writes).
    explicit CTavrixChannel(std::string home);
    // Stops the delivery thread and closes every file.
    ~CTavrixChannel();
    CTavrixChannel(const CTavrixChannel&) = delete;
    CTavrixChannel& operator=(const CTavrixChannel&) = delete;

    // Keeps the callback under the tag. False for a null callback.
    bool Add(const std::string& tag, COnPolicyResultCallback* callback);
    // Starts the one delivery thread, the thread that watches tavrix.json and the forwarding
    // thread when tavrix.json names a collector (a tavrix.json that cannot be read is logged
    // and forwards nothing); a second call starts nothing. False when a thread cannot be
    // created.
    bool Run();
    // Appends one record and "\n" to records.log. False when it was not written in full; then
    // nothing of it is left in the file. The first refusal after an accepted record, and the
    // next accepted record (with the count refused in between), each leave a line in channel.log.
    bool Write(const char* data, std::size_t length);
    // Appends "id,version,code,time" to state.log. False when it was not written.
    // The spool's counters (files rotated, removed, dropped), for the metrics.
    const CSpoolState& SpoolState() const { return m_objSpoolState; }
    bool SendState(std::int32_t id, std::int32_t version, std::int32_t code, const std::string& time);
    // Ends the delivery thread (see CPolicyWatcher::Stop), then the watch of tavrix.json and
    // the forwarding thread (see CForwarder::Stop); none starts after this.
    void StopDelivery();

private:
    void ConfigureSpool();

    const std::string m_strHome;
    // Shared by the records' sink and the forwarder; the spool's counters.
    CSpoolState m_objSpoolState;
    // Before the sinks, which report to it up to their closing (a records.log found cut short
    // at the close is logged).
    CChannelLog m_objLog;
    CRecordSink m_objRecords;
    CRecordSink m_objStates;
    CChannelMetrics m_objMetrics;  // its thread writes the channel's figures
    // The threads last, so that they are gone before the files they log to.
    CPolicyWatcher m_objWatcher;
    CForwardConfigWatcher m_objForwarding;
};

#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/ChannelLog.h"
#include "channel/PolicyWatcher.h"
#include "channel/RecordSink.h"

class COnPolicyResultCallback;

// The reference channel: policies from <home>/policy.json, records to <home>/out/records.log,
// state reports to <home>/out/state.log, its own log in <home>/channel.log.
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
    // Starts the one delivery thread; a second call starts nothing. False when the thread
    // cannot be created.
    bool Run();
    // Appends one record and "\n" to records.log. False when it was not written in full.
    bool Write(const char* data, std::size_t length);
    // Appends "id,version,code,time" to state.log. False when it was not written.
    bool SendState(std::int32_t id, std::int32_t version, std::int32_t code, const std::string& time);
    // Ends the delivery thread (see CPolicyWatcher::Stop).
    void StopDelivery();

private:
    const std::string m_strHome;
    CRecordSink m_records;
    CRecordSink m_states;
    CChannelLog m_log;
    // Last, so that it is gone before the files it logs to.
    CPolicyWatcher m_watcher;
};

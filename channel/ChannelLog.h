#pragma once
#include <string>

#include "channel/RecordSink.h"

// The channel's own diagnostic log: one timestamped line per event.
class CChannelLog
{
public:
    explicit CChannelLog(std::string path) : m_objFile(std::move(path), CRecordSink::Reporter(), CRecordSink::Mode::Write) {}

    // Appends "<UTC time> <message>"; line breaks inside the message become spaces so that
    // every event stays on one line. False when the line could not be written.
    bool Write(const std::string& message);

private:
    CRecordSink m_objFile;
};

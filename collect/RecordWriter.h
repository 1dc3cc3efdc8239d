#pragma once
#include <cstdint>

// Where a collector hands its records on.
class IRecordWriter
{
public:
    virtual ~IRecordWriter() = default;
    // Hands one record on; false when it was not taken (it was then not delivered).
    virtual bool Write(const char* data, std::int32_t length) = 0;
};

// The writer over the collectors' channel: what every collector of the module uses (defined
// with the channel adapter).
IRecordWriter& ChannelRecordWriter();

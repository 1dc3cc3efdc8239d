#pragma once
// What the forwarded-offset tests of every system make of a load.
#include <cstdint>
#include <string>

#include "channel/ForwardedOffset.h"

namespace forwardedoffsettest {

inline const char* StatusName(ForwardedOffsetStatus status)
{
    switch (status)
    {
    case ForwardedOffsetStatus::Absent:
        return "Absent";
    case ForwardedOffsetStatus::Read:
        return "Read";
    case ForwardedOffsetStatus::Unreadable:
        return "Unreadable";
    case ForwardedOffsetStatus::Invalid:
        return "Invalid";
    }
    return "unknown";
}

struct Loaded
{
    ForwardedOffsetStatus status;
    std::uint64_t number;
    std::uint64_t offset;
    bool legacy;  // the file held an offset alone, as an older version saved it
    std::string failure;
};

inline Loaded Load(const std::string& path)
{
    Loaded loaded{ForwardedOffsetStatus::Absent, 54321, 12345, true, ""};
    loaded.status = LoadForwardedPlace(path, loaded.number, loaded.offset, loaded.legacy, loaded.failure);
    return loaded;
}

}  // namespace forwardedoffsettest

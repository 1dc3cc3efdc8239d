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
    std::uint64_t offset;
    std::string failure;
};

inline Loaded Load(const std::string& path)
{
    Loaded loaded{ForwardedOffsetStatus::Absent, 12345, ""};
    loaded.status = LoadForwardedOffset(path, loaded.offset, loaded.failure);
    return loaded;
}

}  // namespace forwardedoffsettest

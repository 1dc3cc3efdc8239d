#pragma once
#include <cstdint>

// Where the policy callback reports what became of a policy (4 applied, 5 a task failed); the
// service worker gives it the channel's "sendState".
class IStateReporter
{
public:
    virtual ~IStateReporter() = default;
    // True when the report was taken.
    virtual bool SendState(std::int32_t id, std::int32_t version, std::int32_t code) = 0;
};
